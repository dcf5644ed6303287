// A directory that root makes in another user's directory, with the change
// of its owner refused (fault_injection.h): judged by what the directory
// is afterwards, not by the answer. One its owner cannot write is removed
// again, while it is still what the name leads to, and the call fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/in_temp_dir.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

// Another process moves the new directory away and puts one of its own
// under the name, between the making and the change of owner.
void put_another_directory_in_its_place() {
    rename("INCLUDE", "INCLUDE.made");
    mkdir("INCLUDE", 0700);
}

class DirectoryFaults : public InTempDir {
   protected:
    void TearDown() override {
        clear_faults();
        umask(previous_umask_);
        InTempDir::TearDown();
    }
    mode_t previous_umask_ = umask(022);
};

TEST_F(DirectoryFaults, ANewDirectoryItsOwnerCannotWriteIsRemovedWhileItIsStillThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a directory in another user's";
    const struct {
        const char* what;
        mode_t umask;
        bool setgid_parent;  // the new directory takes the parent's group
        void (*meanwhile)();
        BOOL made;
        std::vector<std::string> after;
    } cases[] = {
        {"closed to its owner: removed", 022, false, nullptr, FALSE, {}},
        {"closed to its owner, and another directory put under its name: both stay",
         022,
         false,
         put_another_directory_in_its_place,
         FALSE,
         {"INCLUDE", "INCLUDE.made"}},
        {"open to the owner's group: kept", 002, true, nullptr, TRUE, {"INCLUDE"}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kit = dir_ / ("kit" + std::to_string(row++));
        ASSERT_EQ(0, mkdir(kit.c_str(), c.setgid_parent ? 02775 : 0755));
        ASSERT_EQ(0, chmod(kit.c_str(), c.setgid_parent ? 02775 : 0755));
        ASSERT_EQ(0, chown(kit.c_str(), kNobody, kNobody));
        ASSERT_EQ(0, chdir(kit.c_str()));
        umask(c.umask);
        fail_calls_from(Call::fchownat, 1, EPERM);
        if (c.meanwhile != nullptr) before_next_call(Call::fchownat, c.meanwhile);
        const BOOL made = CreateDirectoryA((kit + "/INCLUDE").c_str(), nullptr);
        const DWORD error = GetLastError();
        const int chown_calls = calls_made(Call::fchownat);
        clear_faults();
        umask(022);
        EXPECT_EQ(1, chown_calls);
        EXPECT_EQ(c.made, made);
        if (!c.made) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
        }
        EXPECT_EQ(c.after, list_dir(kit));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
    }
}

}  // namespace
