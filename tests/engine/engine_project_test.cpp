/*
 * Checks the settings object that tells the engine which library to load and which arguments to
 * hand it. The tests cover the defaults of a new project, and that setters copy what they are
 * given, so callers may reuse or free their buffers.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/engine/engine.h"

namespace {

// Walks the array up to its null terminator. The getter has to return an array even when there are
// no arguments, since the first element is read unconditionally.
std::vector<std::string> argumentsOf(QivEngineProject* project) {
  std::vector<std::string> result;
  for (char** it = qiv_engine_project_get_entrypoint_arguments(project); *it != nullptr; ++it) {
    result.emplace_back(*it);
  }
  return result;
}

TEST(EngineProjectTest, DefaultsToNoArgumentsAndLibqivBesideTheExecutable) {
  QivEngineProject* project = qiv_engine_project_new();
  EXPECT_TRUE(argumentsOf(project).empty());
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(exe, nullptr);
  g_autofree char* dir = g_path_get_dirname(exe);
  g_autofree char* expected = g_build_filename(dir, "libqiv.so", nullptr);
  EXPECT_STREQ(qiv_engine_project_get_library_path(project), expected);
  g_object_unref(project);
}

TEST(EngineProjectTest, KeepsItsOwnCopyOfTheArguments) {
  QivEngineProject* project = qiv_engine_project_new();
  char first[] = "a";
  char second[] = "--help";
  char* arguments[] = {first, second, nullptr};
  qiv_engine_project_set_entrypoint_arguments(project, arguments);
  // One write alters a string, the other cuts the array short; a copy of the pointers alone would
  // miss the first.
  first[0] = 'z';
  arguments[1] = nullptr;
  EXPECT_EQ(argumentsOf(project), (std::vector<std::string>{"a", "--help"}));

  // Passing null clears the earlier arguments.
  qiv_engine_project_set_entrypoint_arguments(project, nullptr);
  EXPECT_TRUE(argumentsOf(project).empty());

  std::string path = "/somewhere/libother.so";
  qiv_engine_project_set_library_path(project, path.c_str());
  path.assign("changed");
  EXPECT_STREQ(qiv_engine_project_get_library_path(project), "/somewhere/libother.so");
  g_object_unref(project);
}

}  // namespace
