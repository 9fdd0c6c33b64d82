// The tabs of the compact single-task page, by index: the page opens on one,
// and the status bar asks for the page at one.
#pragma once

namespace qiv {

inline constexpr int kTaskNotesTab = 0;
inline constexpr int kTaskTimeTab = 1;
inline constexpr int kTaskFilesTab = 2;

}  // namespace qiv
