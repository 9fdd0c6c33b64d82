/*
 * Keeps a download's bytes in a nameless file and counts its length in size_, which the other
 * methods work from. Reads and writes pass explicit offsets, so append and several readers never
 * disturb each other through a shared file position. A Reader walks a fixed range by calling read
 * with its own advancing offset. A failing system call throws std::system_error built from errno.
 */
#include "data/sync/blob_spool.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace qiv {
namespace {

[[noreturn]] void failErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

BlobSpool::BlobSpool() {
  const char* dir = g_get_tmp_dir();
  fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = std::string(dir) + "/qiv-blob-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) failErrno("Cannot create a temporary file for a download");
    ::unlink(path.c_str());
  }
}

BlobSpool::~BlobSpool() {
  if (fd_ >= 0) ::close(fd_);
}

// size_ grows only once the whole span is written, so after a throw midway the old length stands
// and the next append overwrites the partial bytes.
void BlobSpool::append(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, size_ + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("Cannot write the download's temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(bytes.size());
}

void BlobSpool::read(std::int64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("Cannot read the download's temporary file");
    }
    // pread answers 0 at the end of the file; without this throw the loop would never finish.
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "Download's temporary file is shorter");
    done += static_cast<std::size_t>(n);
  }
}

void BlobSpool::clear() { truncate(0); }

void BlobSpool::truncate(std::int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) failErrno("Cannot empty the download's temporary file");
  size_ = size;
}

std::size_t BlobSpool::Reader::read(std::span<std::uint8_t> out) {
  // With at_ 900, to_ 1000 and room for 256 bytes, n is 100; the next call answers 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), to_ - at_));
  if (n == 0) return 0;
  spool_.read(at_, out.first(n));
  at_ += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace qiv
