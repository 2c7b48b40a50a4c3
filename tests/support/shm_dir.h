// A fresh folder in /dev/shm (or under /tmp without it), removed with its files: for
// tests that write many small state files, in memory as the daemon does by default.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "test_support.h"

namespace testsupport {

class ShmDir {
public:
    ShmDir() {
        char tmpl[] = "/dev/shm/skyvane-test-XXXXXX";
        if (char* p = mkdtemp(tmpl)) {
            path_ = p;
        } else {
            fallback_ = std::make_unique<TempDir>();
            path_ = fallback_->path();
        }
    }
    ~ShmDir() {
        std::error_code ec;
        if (!fallback_) std::filesystem::remove_all(path_, ec);
    }
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::unique_ptr<TempDir> fallback_;
};

}  // namespace testsupport
