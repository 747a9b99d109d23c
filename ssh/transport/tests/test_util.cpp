#include "ssh/transport/tests/test_util.h"

#include <sys/wait.h>

#include "tests/support/test_env.h"

namespace ivrel::ssh_test {

std::string run_python(const std::string &script, const std::string &input)
{
    ivrel::test::TempDir dir("ivrel-py-");
    ivrel::test::write_file(dir.file("script.py"), script);
    ivrel::test::write_file(dir.file("input"), input);
    int status = 0;
    std::string out = ivrel::test::run_capture("/usr/bin/python3 " + dir.file("script.py") + " < " +
                                               dir.file("input"), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << out;
    return out;
}

std::string run_checked(const std::string &command)
{
    int status = 0;
    std::string out = ivrel::test::run_capture(command, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
    return out;
}

}  // namespace ivrel::ssh_test
