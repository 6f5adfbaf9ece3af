// Helpers of the batch processor tests: private folders, a task kind that runs the stub
// child, a fixed clock, and fake dialogs that answer with prepared values.
#pragma once

#include "TARVENprocessor/Settings.h"
#include "TARVENprocessor/Task.h"
#include "TARVENprocessor/TaskDialogs.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A file's inode and modification time: whether a file was replaced or written since.
struct FileIdentity {
    unsigned long long inode = 0;
    long long seconds = 0, nanoseconds = 0;
    bool operator==(const FileIdentity& o) const = default;
};
FileIdentity Identity(const std::string& path);

// A tmpfs of `bytes` mounted on an existing folder (a drive that fills up), unmounted at the
// end; Mounted() is false where mounting is not permitted (not root).
class SmallDrive {
public:
    SmallDrive(const std::string& folder, size_t bytes);
    ~SmallDrive();
    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;
    bool Mounted() const { return m_Mounted; }

private:
    std::string m_Folder;
    bool m_Mounted = false;
};

// A folder made with mkdtemp, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }
    std::wstring WFile(const std::string& name) const;

private:
    std::string m_Path;
};

std::string ReadText(const std::string& path);
std::string ReadText(const std::wstring& path);
bool WriteText(const std::string& path, const std::string& text);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_Name;
    std::optional<std::string> m_Old;
};

// The one-letter process state of /proc/<pid>/stat ('T' stopped, 'S' sleeping, ...); 0
// when there is no such process.
char ProcessState(int pid);

// Alive: listed in /proc and not a zombie (an orphan's zombie may wait long for its reaper).
bool Alive(int pid);

// Waits (polling every 5 ms) until `done` holds or `milliseconds` have passed.
bool WaitFor(const std::function<bool()>& done, int milliseconds);

// Runs an outside program by its argument vector (no shell) and collects its standard
// output and error. False when it cannot be started.
bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode);

// A host whose children come from the build's bin folder.
TaskHost BinHost();

// A task that runs the stub child with the given mode and values.
class StubTask : public Task {
public:
    StubTask(TaskHost& host, std::vector<std::wstring> arguments, std::wstring executable = L"TARVENprocessorStubChild")
        : Task(host), m_Arguments(std::move(arguments)), m_Executable(std::move(executable))
    {
    }
    std::wstring GetExecutable() override { return m_Executable; }
    bool GetArguments(std::vector<std::wstring>& arguments, std::wstring&) override
    {
        arguments = m_Arguments;
        return true;
    }

private:
    std::vector<std::wstring> m_Arguments;
    std::wstring m_Executable;
};

// Dialogs that record what they were shown and answer with prepared values.
class FakeDialogs : public TaskDialogs {
public:
    int selection = 2;  // Cancel
    bool accept = true;
    std::function<void(ScanPreProcessForm&)> scan;
    std::function<void(LumirayPreProcessForm&)> lumiray;
    std::function<void(Orb500ProcessForm&)> orb500;
    int shown = 0;

    int SelectProcess() override { return selection; }
    bool EditScanPreProcess(ScanPreProcessForm& form) override
    {
        ++shown;
        if (scan)
            scan(form);
        if (accept)
            form.Accept();
        return accept;
    }
    bool EditLumirayPreProcess(LumirayPreProcessForm& form) override
    {
        ++shown;
        if (lumiray)
            lumiray(form);
        return accept;
    }
    bool EditOrb500Process(Orb500ProcessForm& form) override
    {
        ++shown;
        if (orb500)
            orb500(form);
        if (accept)
            form.Accept();
        return accept;
    }
};

}  // namespace testsupport
