// A probe for the change-root tests, linked statically so that it runs in a
// root that holds nothing else. It prints the identity, the supplementary
// groups, the working directory and the root directory (as device:inode) it
// runs with, then its argument vector. An argument "status=N" makes it exit
// with status N.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    std::printf("uid %u %u %u\n", ruid, euid, suid);
    std::printf("gid %u %u %u\n", rgid, egid, sgid);

    static gid_t groups[65536];
    int count = getgroups(65536, groups);
    std::printf("groups");
    for (int i = 0; i < count; i++)
        std::printf(" %u", groups[i]);
    std::printf("\n");

    char cwd[PATH_MAX];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unreachable)");
    struct stat root;
    if (stat("/", &root) == 0)
        std::printf("root %lu:%lu\n", static_cast<unsigned long>(root.st_dev), static_cast<unsigned long>(root.st_ino));

    int status = 0;
    std::printf("args");
    for (int i = 0; i < argc; i++) {
        std::printf(" %s", argv[i]);
        if (std::strncmp(argv[i], "status=", 7) == 0)
            status = std::atoi(argv[i] + 7);
    }
    std::printf("\n");
    return status;
}
