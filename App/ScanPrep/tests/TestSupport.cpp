/*
 * Gives the tests their surroundings: scratch folders and files, captured output, and child
 * processes whose results they check. Program runs go through platform::Process, with a second
 * thread receiving window messages while the calling thread reads the output. Python scripts run
 * either from a scratch folder through a pipe or, for the wall measurement, as an argument vector
 * whose printed text is then searched for numbers. Failures mostly come back as false, an empty
 * result or a default value, so callers must check them before using the data.
 */
#include "TestSupport.h"

#include "Platform/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scanprep-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    // If it fails, m_Path stays empty.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_Path = buffer.data();
}

TempDir::~TempDir()
{
    if (!m_Path.empty()) {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
}

std::string CaptureStdout(const std::function<void()>& fn)
{
    // Text buffered before the call must reach the old target first, or it would show up in the
    // capture.
    std::fflush(stdout);
    char name[] = "/tmp/scanprep-stdout-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        fn();
        return {};
    }
    // The file loses its name at once but lives until its last descriptor is closed, so no cleanup
    // is needed later.
    unlink(name);
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Flushed while descriptor 1 still points at the file; after the second dup2 the rest would go
    // to the real output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // Descriptor 1 was a duplicate of fd and shared its offset, which now stands behind the
    // written text.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // Empty lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b", while an empty text
    // gives no lines.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::string& line)
{
    for (const std::string& l : Lines(text))
        if (l == line)
            return true;
    return false;
}

bool HavePython(bool needNumpy)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return false;
    if (!needNumpy)
        return true;
    return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

bool RunPython(const std::string& script, std::string& output)
{
    TempDir dir;
    const std::string path = dir.File("script.py");
    {
        // The inner scope closes the script, and so flushes it, before Python opens it.
        std::ofstream out(path);
        out << script;
    }
    output.clear();
    const std::string command = "/usr/bin/python3 " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    // A script ended by a signal counts as failed too, whatever it printed before.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProgramRun RunScanPrep(const std::vector<std::string>& args, bool withWindow, const std::string& program)
{
    ProgramRun run;
    platform::MessageEndpoint window;
    std::vector<std::string> argv = {program.empty() ? std::string(TARVEN_BIN_DIR) + "/ScanPrep" : program};
    if (withWindow) {
        EXPECT_TRUE(window.Create()) << window.LastError();
        argv.push_back("hwnd" + std::to_string(window.Handle()));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    // On a failed start the run keeps its default exit code of -100, and the receiver thread is
    // not yet created.
    if (!process.Start(argv, options)) {
        ADD_FAILURE() << process.LastError();
        return run;
    }
    run.pid = process.Pid();
    std::atomic<bool> ended{false};
    // Only this thread touches run.messages until the join; the calling thread appends to it
    // afterwards.
    std::thread receiver([&] {
        if (!withWindow)
            return;
        platform::Message m;
        while (!ended.load()) {
            if (window.Receive(m, 20))
                run.messages.push_back(m);
        }
    });
    process.ReadAllOutput(&run.out, nullptr, &run.exitCode);
    ended = true;
    receiver.join();
    // Collects messages still queued when the loop saw the end flag.
    if (withWindow)
        window.Drain(run.messages);
    return run;
}

std::string ProgramFolder(const std::string& folder, const std::string& without)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const fs::path bin = TARVEN_BIN_DIR;
    fs::copy_file(bin / "ScanPrep", fs::path(folder) / "ScanPrep", fs::copy_options::overwrite_existing);
    // symlink_status looks at the link itself, so even a dangling link counts as present and a
    // repeated call does not fail on it.
    for (const fs::directory_entry& e : fs::directory_iterator(bin))
        if (e.path().extension() == ".so" && e.path().filename() != without &&
            !fs::exists(fs::symlink_status(fs::path(folder) / e.path().filename())))
            fs::create_symlink(e.path(), fs::path(folder) / e.path().filename());
    return (fs::path(folder) / "ScanPrep").string();
}

bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode)
{
    output.clear();
    exitCode = -1;
    // The program is not searched for in PATH, so argv[0] must be a usable path. On this return
    // exitCode stays -1.
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
        return false;
    platform::Process process;
    platform::ProcessOptions options;
    if (!process.Start(argv, options))
        return false;
    std::string errors;
    process.ReadAllOutput(&output, &errors, &exitCode);
    return true;
}

double NumberAfter(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return -1.0;
    // strtod skips leading blanks and gives 0 when no number follows: for the key "p99:" the text
    // "p99: 7.5" gives 7.5.
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

bool MeasureWalls(const std::string& ply, const std::string& scene, WallDistances& out)
{
    static const std::string script = std::string(TARVEN_TEST_DATA_DIR) + "/cloud_on_walls.py";
    std::string text;
    int code = -1;
    if (!HavePython(true) || !RunTool({"/usr/bin/python3", script, ply, scene}, text, code))
        return false;
    // A failing script marks the test as failed but still returns true, with -1 for each number it
    // did not print.
    EXPECT_EQ(code, 0) << text;
    // The closing quote and colon belong to the key, so only the complete name matches.
    auto number = [&](const char* key) { return NumberAfter(text, std::string("\"") + key + "\": "); };
    out.vertices = static_cast<long>(number("vertices"));
    out.within6 = number("within_6");
    out.within12 = number("within_12");
    out.median = number("median");
    out.p99 = number("p99");
    out.max = number("max");
    return true;
}

}  // namespace testsupport
