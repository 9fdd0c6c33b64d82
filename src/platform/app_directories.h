// Where the program keeps its files. Answers paths only; creates nothing.
#pragma once

#include <string>

namespace qiv {

// The application id, also the name of the per-user folders.
inline constexpr const char* kApplicationId = "io.zelvar.qiv";

// The user's documents folder: the XDG documents directory, else
// "$HOME/Documents".
std::string documentsDirectory();

// "$XDG_CONFIG_HOME/io.zelvar.qiv".
std::string configDirectory();

// The application-support folder, "$XDG_DATA_HOME/io.zelvar.qiv".
std::string applicationSupportDirectory();

}  // namespace qiv
