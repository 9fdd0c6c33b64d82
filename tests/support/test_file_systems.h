// File systems a bundle test makes to put the store on a disk that fails:
// a small tmpfs that the test fills, and an ext4 image on a loop device
// that turns read-only under the running program, as a disk does after an
// I/O error. Both need the right to mount (root); mounted() says whether
// the mount worked and why() what mount said when it did not, for a skip.
// Header-only; bundle tests only (they run the mount tools).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/bundle_process.h"

namespace qiv::test {

// A tmpfs folder of `size` the test mounts, and unmounts when it goes.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const Finished mount =
        runToEnd({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", dir_.string()});
    mounted_ = mount.status == 0;
    why_ = mount.errors;
  }
  ~SmallFileSystem() {
    if (mounted_ && runToEnd({"umount", dir_.string()}).status != 0) runToEnd({"umount", "-l", dir_.string()});
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Fills what is left with one file; true once nothing more fits.
  bool fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    return std::filesystem::space(dir_).available == 0;
  }
  // Fills it, then gives back `bytes` of the filler; true when it filled.
  bool fillLeaving(std::uintmax_t bytes) {
    if (!fill()) return false;
    const std::uintmax_t size = std::filesystem::file_size(dir_ / "filler");
    std::filesystem::resize_file(dir_ / "filler", size > bytes ? size - bytes : 0);
    return true;
  }
  void makeRoom() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// An ext4 file system in an image file, mounted on a loop device with
// errors=remount-ro. turnReadOnly() raises a file system error, after
// which the kernel refuses every write (EROFS) while reads go on, even to
// files the program holds open for writing; remount() unmounts and mounts
// the image again, writable, once the program that used it has ended.
class ReadOnlyTurningDisk {
 public:
  explicit ReadOnlyTurningDisk(std::filesystem::path dir) : dir_(std::move(dir)), image_(dir_.string() + ".img") {
    std::filesystem::create_directories(dir_);
    const Finished made = runToEnd({"sh", "-c", "truncate -s 32M '" + image_.string() + "' && mkfs.ext4 -q -F '" +
                                                    image_.string() + "'"});
    if (made.status != 0) {
      why_ = "mkfs.ext4: " + made.errors;
      return;
    }
    mount();
  }
  ~ReadOnlyTurningDisk() {
    unmount();
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
  }
  ReadOnlyTurningDisk(const ReadOnlyTurningDisk&) = delete;
  ReadOnlyTurningDisk& operator=(const ReadOnlyTurningDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  // True once the file system refuses writes.
  bool turnReadOnly() {
    const std::string device = run({"findmnt", "-n", "-o", "SOURCE", dir_.string()});
    const std::string name = std::filesystem::path(device.substr(0, device.find('\n'))).filename().string();
    std::ofstream("/sys/fs/ext4/" + name + "/trigger_fs_error") << "test\n";
    // The mount options still read "rw" (the kernel adds "emergency_ro"):
    // a new file tells.
    std::ofstream probe(dir_ / "write-probe");
    return !probe.is_open();
  }
  // Mounts the image again, writable; the journal of what was written
  // before the error is replayed.
  bool remount() {
    unmount();
    runToEnd({"e2fsck", "-p", image_.string()});
    return mount();
  }

 private:
  bool mount() {
    const Finished mount = runToEnd({"mount", "-o", "loop,errors=remount-ro", image_.string(), dir_.string()});
    mounted_ = mount.status == 0;
    why_ = mount.errors;
    if (mounted_) std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    return mounted_;
  }
  void unmount() {
    if (!mounted_) return;
    if (runToEnd({"umount", dir_.string()}).status != 0) runToEnd({"umount", "-l", dir_.string()});
    mounted_ = false;
  }

  std::filesystem::path dir_;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace qiv::test
