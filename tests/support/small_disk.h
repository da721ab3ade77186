#pragma once
// A small file system of its own for full-disk tests: a tmpfs mounted on a folder
// the test owns, which the test fills to any level. Mounting needs the right to
// mount (root, as on the developers' and CI's machines); where it is refused the
// test is skipped with the reason.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zintar::test {

class SmallDisk {
  public:
    SmallDisk(std::string folder, std::size_t bytes) : folder_(std::move(folder)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
            0) {
            mounted_ = true;
        } else {
            whyNot_ = std::string("a small tmpfs cannot be mounted here (") +
                      std::strerror(errno) + "): this test needs the right to mount";
        }
    }
    ~SmallDisk() {
        // Files the program still holds open go when it closes them.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }

    std::size_t freeBytes() const {
        struct statvfs st {};
        if (::statvfs(folder_.c_str(), &st) != 0) return 0;
        return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
    }

    // Takes space with a filler file until about `bytes` are left (none when 0).
    bool leaveFree(std::size_t bytes) {
        const std::size_t now = freeBytes();
        if (now <= bytes) return true;
        std::ofstream out(filler(), std::ios::binary | std::ios::app);
        const std::string block(4096, '\0');
        for (std::size_t taken = 0; taken + bytes < now && out; taken += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return true;
    }
    // Gives the filler's space back.
    void freeAll() { ::unlink(filler().c_str()); }

  private:
    std::string filler() const { return folder_ + "/.filler"; }

    std::string folder_;
    bool mounted_ = false;
    std::string whyNot_;
};

}  // namespace zintar::test
