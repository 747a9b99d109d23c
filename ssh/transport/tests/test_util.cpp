#include "ssh/transport/tests/test_util.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ssh/transport/crypto.h"
#include "tests/support/test_env.h"

namespace ivrel::ssh_test {

Bytes random_bytes(size_t n)
{
    Bytes b(n);
    if (n)
        ssh_crypto_random(b.data(), n);
    return b;
}

std::string last_error(SshTransport *t)
{
    char *msg = nullptr;
    ssh_transport_last_error(t, &msg, nullptr, false);
    return msg;
}

std::string current_user()
{
    passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

ivrel::test::SshdOptions sshd_with(std::vector<std::pair<std::string, std::string>> overrides)
{
    ivrel::test::SshdOptions o;
    o.overrides = std::move(overrides);
    o.log_level = "ERROR";
    return o;
}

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
