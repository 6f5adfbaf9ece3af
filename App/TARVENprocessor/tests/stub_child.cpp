// A child program for the batch tests, started as a task starts its children:
//   stub_child hwnd<N> <mode> [values]
// Modes:
//   flood <KiB>   writes <KiB> KiB to standard output and to standard error (both buffered), in numbered
//                 64-byte lines ("O000001 ..." and "E000001 ..."), then exits 0 unposted
//   finish        posts 50 percent and the finished message, then exits at once
//   fail          posts 25 percent, then the error message, and exits 1
//   exit <code>   exits with <code> without posting
//   spin          prints "spinning", then sleeps in short steps until it is killed
//   args          prints every argument as "[<argument>]"
//   tree          starts a background writer (a process of its own printing "tick <n>" every
//                 20 ms) and /bin/sleep 1000, prints "pids <writer> <sleep>", then sleeps until
//                 it is ended; "tree leave" posts the finished message and exits 0 instead,
//                 leaving both behind
//   crash         ends by SIGABRT
// Started with an "lf=" argument (as the camera-head program), it prints its arguments and
// the list file's bytes (CR as "\r") and posts the finished message.
#include "Platform/Messages.h"
#include "Platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

uint32_t Window(const char* arg)
{
    return std::strncmp(arg, "hwnd", 4) == 0 ? static_cast<uint32_t>(std::strtoul(arg + 4, nullptr, 10)) : 0;
}

void Post(uint32_t window, uint32_t message, int64_t lParam)
{
    platform::PostMessage(window, message, platform::CurrentProcessId(), lParam);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const uint32_t window = Window(argv[1]);
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "lf=", 3) != 0)
            continue;
        for (int j = 1; j < argc; ++j)
            std::printf("[%s]\n", argv[j]);
        if (FILE* list = std::fopen(argv[i] + 3, "rb")) {
            int c;
            while ((c = std::fgetc(list)) != EOF)
                c == '\r' ? (void)std::fputs("\\r", stdout) : (void)std::fputc(c, stdout);
            std::fclose(list);
        }
        std::fflush(stdout);
        Post(window, platform::WM_APP + 1, 0);
        return 0;
    }
    const std::string mode = argv[2];
    if (mode == "flood" && argc >= 4) {
        const long lines = std::atol(argv[3]) * 1024 / 64;
        // Both streams buffered alike, so that megabytes go out in blocks, not line by line.
        static char errBuffer[BUFSIZ];
        std::setvbuf(stderr, errBuffer, _IOFBF, sizeof errBuffer);
        char line[96];  // 64 bytes are written
        for (long i = 0; i < lines; ++i) {
            std::snprintf(line, sizeof line, "O%06ld %055d\n", i, 0);
            std::fwrite(line, 1, 64, stdout);
            line[0] = 'E';
            std::fwrite(line, 1, 64, stderr);
        }
        return 0;
    }
    if (mode == "finish") {
        std::printf("finishing\n");
        std::fflush(stdout);
        Post(window, platform::WM_APP, 50);
        Post(window, platform::WM_APP + 1, 0);
        return 0;
    }
    if (mode == "fail") {
        Post(window, platform::WM_APP, 25);
        Post(window, platform::WM_APP + 2, 0);
        return 1;
    }
    if (mode == "exit" && argc >= 4)
        return std::atoi(argv[3]);
    if (mode == "spin") {
        std::printf("spinning\n");
        std::fflush(stdout);
        for (;;)
            usleep(2000);
    }
    if (mode == "tree") {
        std::fflush(stdout);
        const pid_t writer = fork();
        if (writer == 0) {
            for (int n = 0;; ++n) {
                std::printf("tick %d\n", n);
                std::fflush(stdout);
                usleep(20000);
            }
        }
        const pid_t sleeper = fork();
        if (sleeper == 0) {
            execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::printf("pids %d %d\n", static_cast<int>(writer), static_cast<int>(sleeper));
        std::fflush(stdout);
        if (argc >= 4 && std::strcmp(argv[3], "leave") == 0) {
            Post(window, platform::WM_APP + 1, 0);
            return 0;
        }
        for (;;)
            pause();
    }
    if (mode == "crash")
        std::abort();
    if (mode == "args") {
        for (int i = 1; i < argc; ++i)
            std::printf("[%s]\n", argv[i]);
        return 0;
    }
    return 2;
}
