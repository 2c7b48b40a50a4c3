// A configuration rewrite on a disk that is really full, on a tiny tmpfs inside a
// private mount namespace (needs root; skipped otherwise): the file is kept whole
// whether the new text has no inode or no block to go to, and a symbolic link to it
// survives. The setter runs in the real daemon (--setkey with --no-start).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// 4080 bytes, just under one 4 KiB block, so the text with the key added needs a second
// block: written in place on a full disk it would be cut after 4096 bytes.
std::string fourKiBConfig() {
    std::string t = "# station settings\n[client]\nsn=SV0000000042\nlat=52.5\n";
    const std::string tail = "[server]\na_host=127.0.0.1\na_port=33755\n[network]\nexternal_port=30005\n";
    while (t.size() + 73 + tail.size() < 4080) t += "# " + std::string(70, 'c') + "\n";
    t += '#';
    t.append(4080 - t.size() - tail.size() - 1, 'p');
    t += '\n';
    t += tail;
    return t;
}

bool canMountTmpfs() {
    if (geteuid() != 0) return false;
    auto r = testsupport::run({"/usr/bin/unshare", "-m", "--propagation", "private", "true"}, std::chrono::seconds(10));
    return r.status == 0;
}

TEST(IniFullDisk, RewriteOnAFullTmpfsKeepsTheFile) {
    if (!canMountTmpfs()) GTEST_SKIP() << "needs root and mount namespaces";
    struct Case {
        const char* name;
        const char* options;  // tmpfs mount options
        bool fill;            // fill the data blocks
        bool viaLink;         // configuration named through a link outside the tmpfs
        int status;           // of --setkey
    } cases[] = {
        {"no free inode", "size=64k,nr_inodes=3", true, false, 1},
        {"no free block", "size=64k,nr_inodes=16", true, false, 1},
        {"no free inode, through a link", "size=64k,nr_inodes=3", true, true, 1},
        {"room to spare, through a link", "size=1m", false, true, 0},
    };
    const std::string original = fourKiBConfig();
    ASSERT_EQ(original.size(), 4080u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string mnt = dir.file("m"), link = dir.file("link.ini"), orig = dir.file("orig.ini");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        writeFile(orig, original);
        const std::string target = mnt + "/skyvane.ini";
        const std::string config = c.viaLink ? link : target;
        std::string script = "set -e\n"
                             "mount -t tmpfs -o " + std::string(c.options) + " tmpfs " + mnt + "\n"
                             "cp " + orig + " " + target + "\n";
        if (c.fill) script += "dd if=/dev/zero of=" + mnt + "/fill bs=4k 2>/dev/null || true\n";
        if (c.viaLink) script += "ln -sf " + target + " " + link + "\n";
        script += "set +e\n" + testsupport::binPath("skyvane") + " --config " + config + " --setkey " + kKey +
                  " --no-start\n"
                  "echo $? > " + dir.file("status") + "\n"
                  "cp " + target + " " + dir.file("after.ini") + "\n"
                  "ls -a " + mnt + " > " + dir.file("listing") + "\n"
                  "[ -L " + link + " ] && echo link > " + dir.file("link-kept") + "\n"
                  "exit 0\n";
        auto r = testsupport::run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                                  std::chrono::seconds(20));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("status")), std::to_string(c.status) + "\n") << r.err;
        const std::string after = readFile(dir.file("after.ini"));
        if (c.status == 0) {
            EXPECT_NE(after.find("key=" + kKey), std::string::npos);
            EXPECT_NE(after.find("[network]"), std::string::npos);
        } else {
            EXPECT_EQ(after, original) << "the file must never be cut";
            EXPECT_NE(r.err.find("Configuration file " + target + " left unchanged: "), std::string::npos) << r.err;
        }
        std::vector<std::string> listing = testsupport::readLines(dir.file("listing"));
        std::vector<std::string> want{".", "..", "skyvane.ini"};
        if (c.fill) want.insert(want.begin() + 2, "fill");
        EXPECT_EQ(listing, want) << "no temporary file left behind";
        if (c.viaLink) {
            EXPECT_TRUE(testsupport::fileExists(dir.file("link-kept"))) << "the link survives";
        }
    }
}

}  // namespace
