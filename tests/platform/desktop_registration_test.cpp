/*
 * Runs the desktop registration against a throwaway home folder and checks what it leaves there:
 * the desktop entry, the icon, the MIME package and the calls to the two database tools. The
 * fixture puts stubs for those tools first on PATH, so a count of logged lines shows whether a
 * start changed anything. Tests hand registerApp an explicit environment, and a separate one reads
 * APPIMAGE from the process. Entries are also judged from outside, by desktop-file-validate and by
 * GLib's own parsers, and execArgument is checked directly at the end.
 */
#include "platform/desktop_registration.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/async_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::runTask;

// A missing file reads as an empty string, so a comparison fails with a message instead of an
// exception.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Makes the folders above the file and replaces what was there. It sets no execute bit, so the
// stubs get theirs separately.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder with a fake home, a fake bundle holding the executable
// and its icon, and `update-desktop-database` and `update-mime-database`
// stubs first on PATH that append their arguments, one call a line, to
// calls.log and mime-calls.log.
class DesktopRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/qiv-registration-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    bundle_ = root_ / "bundle";
    writeText(bundle_ / "qiv", "program");
    writeText(bundle_ / "data" / "app_icon.png", "icon bytes");

    fs::path bin = root_ / "bin";
    // The log path is written into the script itself, so root_ must be set by now. Appending is
    // what makes one line per call.
    writeText(bin / "update-desktop-database",
              "#!/bin/sh\necho \"$@\" >> \"" + log().string() + "\"\n");
    // Without the execute bit the search along PATH would pass over the stub and could find the
    // real tool.
    fs::permissions(bin / "update-desktop-database", fs::perms::owner_all);
    writeText(bin / "update-mime-database", "#!/bin/sh\necho \"$@\" >> \"" + mimeLog().string() + "\"\n");
    fs::permissions(bin / "update-mime-database", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    // The old PATH stays behind the stubs, because desktop-file-validate still has to be found
    // there.
    setenv("PATH", (bin.string() + ":" + savedPath_).c_str(), 1);
  }

  void TearDown() override {
    // PATH is restored before the folder with the stubs goes away, so later tests do not search in
    // it.
    setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(root_);
  }

  // With no argument the program counts as started from the bundle.
  RegistrationEnvironment environment(std::optional<std::string> appImage = std::nullopt) const {
    return RegistrationEnvironment{
        .home = home_.string(), .appImage = appImage, .executablePath = (bundle_ / "qiv").string()};
  }

  fs::path applications() const { return home_ / ".local/share/applications"; }
  fs::path entry() const { return applications() / "io.zelvar.qiv.desktop"; }
  fs::path icon() const { return home_ / ".local/share/icons/hicolor/256x256/apps/io.zelvar.qiv.png"; }
  fs::path log() const { return root_ / "calls.log"; }
  fs::path mimeLog() const { return root_ / "mime-calls.log"; }
  fs::path mimePackage() const { return home_ / ".local/share/mime/packages/io.zelvar.qiv.xml"; }

  // One element per call, holding its arguments joined by spaces. A log that was never written
  // gives an empty list, which stands for no calls.
  std::vector<std::string> toolCalls(bool mime = false) const {
    std::vector<std::string> calls;
    std::ifstream in(mime ? mimeLog() : log());
    for (std::string line; std::getline(in, line);) {
      calls.push_back(line);
    }
    return calls;
  }

  // The first Exec line as it stands in the file. None means either no entry or an entry without
  // such a line.
  std::optional<std::string> execLine() const {
    std::ifstream in(entry());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Exec=")) {
        return line;
      }
    }
    return std::nullopt;
  }

  fs::path root_, home_, bundle_;
  std::string savedPath_;
};

// Exit status of desktop-file-validate on `file` and its errors and
// warnings. Hints are dropped: the validator hints that the fixed category
// list names two main categories, which is a matter of taste.
std::pair<int, std::string> validate(const fs::path& file) {
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gchar* argv[] = {const_cast<gchar*>("desktop-file-validate"), const_cast<gchar*>(file.c_str()),
                   nullptr};
  EXPECT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                           &err, &status, &error));
  std::string output;
  // Either output may be null when the spawn failed, and then counts as empty.
  std::istringstream lines(std::string(out ? out : "") + (err ? err : ""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": hint: ") == std::string::npos) {
      output += line + "\n";
    }
  }
  g_free(out);
  g_free(err);
  if (error) {
    g_error_free(error);
  }
  // Every way of ending other than exit status 0 becomes 1. The filtered text is returned beside
  // it because warnings alone need not change the status.
  return {g_spawn_check_wait_status(status, nullptr) ? 0 : 1, output};
}

TEST_F(DesktopRegistrationTest, WritesTheWholeEntryOnFirstStart) {
  runTask(registerApp(environment("/opt/apps/notes.AppImage")));

  // Compares the whole file, so a change in the order or wording of the keys has to be made here
  // as well.
  EXPECT_EQ(readText(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Qiv\n"
            "Comment=Tiny outliner with time tracking\n"
            "Exec=/opt/apps/notes.AppImage %f\n"
            "Icon=io.zelvar.qiv\n"
            "Categories=Utility;Office;ProjectManagement;\n"
            "Terminal=false\n"
            "StartupNotify=true\n"
            "StartupWMClass=Io.zelvar.qiv\n"
            "MimeType=application/x-qiv-database;\n");
  EXPECT_EQ(readText(icon()), "icon bytes");
  // One call, with the applications folder as its only argument.
  EXPECT_EQ(toolCalls(), std::vector<std::string>{applications().string()});
  auto [status, output] = validate(entry());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
  // No temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(applications()), fs::directory_iterator()), 1);
}

struct ExistingEntryCase {
  const char* name;
  std::optional<std::string> existingExec;  // none: no entry yet
  bool iconBesideExecutable;
  std::string appImage;                       // empty: run from the bundle
  std::optional<std::string> expectedExec;    // none: no entry is written
  std::size_t expectedToolCalls;
};

class DesktopRegistrationCaseTest : public DesktopRegistrationTest,
                                    public ::testing::WithParamInterface<ExistingEntryCase> {};

TEST_P(DesktopRegistrationCaseTest, RewritesOnlyWhenTheExecLineDiffers) {
  const ExistingEntryCase& c = GetParam();
  // Its text differs from the bundle's "icon bytes", so a replacement would show.
  writeText(icon(), "old icon");
  // Both the source and the installed icon go, so an icon found afterwards could only have been
  // made up by the registration.
  if (!c.iconBesideExecutable) {
    fs::remove(bundle_ / "data" / "app_icon.png");
    fs::remove(icon());
  }
  if (c.existingExec) {
    // existingExec is put in as any line, which lets one case supply "Name=Other" and so an entry
    // with no Exec line.
    writeText(entry(), "[Desktop Entry]\nType=Application\n" + *c.existingExec + "\n");
  }

  runTask(registerApp(environment(c.appImage)));

  // Two empty optionals compare equal, which is how the cases that write no entry are checked.
  EXPECT_EQ(execLine(), c.expectedExec);
  EXPECT_EQ(toolCalls().size(), c.expectedToolCalls);
  if (c.iconBesideExecutable) {
    EXPECT_EQ(readText(icon()), "old icon");  // an existing icon is never replaced
  } else {
    EXPECT_FALSE(fs::exists(icon()));
  }
}

// "/opt/qiv" is the start of "/opt/qiv2", so a test for mere containment would wrongly keep the
// old entry. A line feed would break the Exec line in two, and the byte ff never occurs in UTF-8;
// both paths give no entry and no tool call.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopRegistrationCaseTest,
    ::testing::Values(
        ExistingEntryCase{"ImageMovedElsewhere", "Exec=/opt/old/notes.AppImage %f", true,
                          "/opt/new/notes.AppImage", "Exec=/opt/new/notes.AppImage %f", 1},
        ExistingEntryCase{"PathIsPrefixOfTheEntrysPath", "Exec=/opt/qiv2 %f", true, "/opt/qiv",
                          "Exec=/opt/qiv %f", 1},
        ExistingEntryCase{"EntryWithoutExecLine", "Name=Other", true, "/opt/qiv",
                          "Exec=/opt/qiv %f", 1},
        ExistingEntryCase{"NoIconBesideTheExecutable", std::nullopt, false, "/opt/qiv",
                          "Exec=/opt/qiv %f", 1},
        ExistingEntryCase{"ControlCharacterInPath", std::nullopt, true, "/opt/q\niv",
                          std::nullopt, 0},
        ExistingEntryCase{"PathIsNotUtf8", std::nullopt, true, "/opt/q\xff", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopRegistrationTest, AnAppImageVariableCountsOnlyForAnExecutableFile) {
  const fs::path image = root_ / "notes.AppImage";
  writeText(image, "image");
  fs::permissions(image, fs::perms::owner_all);
  const fs::path plain = root_ / "plain.AppImage";
  writeText(plain, "not executable");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {image.string(), true},
      {(root_ / "missing.AppImage").string(), false},
      {root_.string(), false},  // a folder, executable bits and all
      {plain.string(), false},  // no execute bit, which binds root too
      {"/opt/a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Changes the whole process, hence the unset after the loop.
    setenv("APPIMAGE", c.value.c_str(), 1);
    const RegistrationEnvironment found = RegistrationEnvironment::fromProcess();
    // A value that is turned down must come back as none, not as an empty string.
    EXPECT_EQ(found.appImage, c.kept ? std::optional<std::string>(c.value) : std::nullopt);
  }
  unsetenv("APPIMAGE");
}

TEST_F(DesktopRegistrationTest, EmptyAppImageFallsBackToTheExecutable) {
  // Here the value is set but empty, which differs from the nullopt that environment() passes by
  // default.
  runTask(registerApp(environment("")));
  EXPECT_EQ(execLine(), "Exec=" + (bundle_ / "qiv").string() + " %f");
}

TEST_F(DesktopRegistrationTest, SecondStartLeavesTheEntryUntouched) {
  runTask(registerApp(environment("/opt/apps/notes.AppImage")));
  // An old modification time shows any rewrite, however fast.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, entry().c_str(), times, 0), 0);
  std::string before = readText(entry());

  runTask(registerApp(environment("/opt/apps/notes.AppImage")));

  struct stat info {};
  ASSERT_EQ(stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readText(entry()), before);
  // Still the call of the first start; the second must not run the tool again.
  EXPECT_EQ(toolCalls().size(), 1u);
  EXPECT_EQ(toolCalls(true).size(), 1u) << "the MIME package stood as it was";
}

TEST_F(DesktopRegistrationTest, TheMimePackageDescribesTheDatabaseTypeAndIsRewrittenWhenItDiffers) {
  runTask(registerApp(environment()));
  const std::string text = readText(mimePackage());
  EXPECT_NE(text.find("<mime-type type=\"application/x-qiv-database\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<glob pattern=\"*.qiv\""), std::string::npos) << text;
  EXPECT_NE(text.find("<comment>Qiv database</comment>"), std::string::npos) << text;
  // The tool gets the mime folder, not the packages folder in which the file lies.
  const std::vector<std::string> once{(home_ / ".local/share/mime").string()};
  EXPECT_EQ(toolCalls(true), once);
  // The real tool reads it: the package is well-formed shared-mime-info.
  const fs::path built = root_ / "mime";
  // A folder apart from the fake home, since the real tool writes its results beside "packages".
  fs::create_directories(built / "packages");
  fs::copy_file(mimePackage(), built / "packages" / "io.zelvar.qiv.xml");
  // The full path goes round the stub that comes first on PATH.
  const std::string command = "/usr/bin/update-mime-database " + built.string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Lines in globs2 read weight:type:pattern, so the search starts at the type and leaves the
  // weight open.
  EXPECT_NE(readText(built / "globs2").find("application/x-qiv-database:*.qiv"), std::string::npos)
      << readText(built / "globs2");

  // Well-formed but different content, so the rewrite must come from comparing the text and not
  // from a missing file.
  writeText(mimePackage(), "<mime-info/>\n");
  runTask(registerApp(environment()));
  EXPECT_EQ(readText(mimePackage()), text);
  EXPECT_EQ(toolCalls(true).size(), 2u);
}

TEST_F(DesktopRegistrationTest, PathsWithReservedCharactersGiveValidEntries) {
  // The paths share one home, so from the second on the entry is rewritten because its Exec line
  // differs.
  for (std::string path : {"/home/me/My Apps/qiv.AppImage", "/opt/a\"b$c`d\\e%f/qiv",
                           "/opt/it's (new)/qiv"}) {
    SCOPED_TRACE(path);
    runTask(registerApp(environment(path)));
    auto [status, output] = validate(entry());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");

    // Unescaping and unquoting the line as a desktop gives back the path.
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    // Undoes the outer layer, the escaping of the key file: \\" in the file becomes \" here. The
    // shell parser below then removes the quotes and turns \" into a plain quote.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr));
    // Just the program and %f: a space that was left unquoted would give more.
    ASSERT_EQ(argc, 2);
    std::string program = argv[0];
    // `%%` is a literal percent sign once field codes are expanded.
    for (std::size_t at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) {
      program.erase(at, 1);
    }
    EXPECT_EQ(program, path);
    EXPECT_STREQ(argv[1], "%f");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
  }
}

TEST_F(DesktopRegistrationTest, WithoutHomeNothingIsTouched) {
  RegistrationEnvironment env = environment("/opt/apps/notes.AppImage");
  env.home.reset();
  runTask(registerApp(env));
  // SetUp made this folder empty, so anything in it would have been written by the registration.
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(DesktopRegistrationTest, AnUnwritableHomeEndsSilently) {
  RegistrationEnvironment env = environment("/opt/apps/notes.AppImage");
  env.home = (root_ / "bundle" / "qiv").string();  // a file, so no folder can be made in it
  EXPECT_NO_THROW(runTask(registerApp(env)));
  EXPECT_FALSE(fs::exists(log()));
}

TEST(ExecArgumentTest, QuotesAndEscapesOnlyWhatTheFormatReserves) {
  struct Case {
    std::string path;
    std::optional<std::string> argument;
  };
  // Two layers are applied in turn. For a"b the quoting gives \" and the key file then doubles the
  // backslash, so \\" is written; a single backslash becomes two and then four. A percent sign is
  // doubled but needs no quotes, and UTF-8 letters pass unchanged. An empty path and control
  // characters, 7f among them, have no valid form and give none.
  const Case cases[] = {
      {"/opt/qiv/qiv", "/opt/qiv/qiv"},
      {"/opt/my apps/qiv", "\"/opt/my apps/qiv\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/$x", "\"/opt/\\\\$x\""},
      {"/opt/\xc3\xa9t\xc3\xa9/qiv", "/opt/\xc3\xa9t\xc3\xa9/qiv"},
      {"", std::nullopt},
      {"/opt/a\tb", std::nullopt},
      {"/opt/a\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execArgument(c.path), c.argument) << c.path;
  }
}

}  // namespace
}  // namespace qiv
