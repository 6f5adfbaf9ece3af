// Fuzz target of the calibration readers. The first byte picks the reader: calibration
// file, scan profile, INI file, line sensor file or lens file; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <libxml/xmlwriter.h>

#include "TARVENcalib/TarvenCalib.h"

namespace {

// The folder is made on the first call and kept in a static, so each later call returns the same
// one and inputs reuse it instead of piling up folders.
std::string& Folder()
{
    static std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp needs a pattern ending in six X and overwrites them in place, hence the writable
        // copy with its own terminating zero. An unset or empty TMPDIR gives
        // "/tmp/calibfuzz-XXXXXX".
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/calibfuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        return std::string(mkdtemp(buffer.data()) ? buffer.data() : "/tmp");
    }();
    return folder;
}

// Opening with "wb" cuts the file of the previous input to nothing, so no old bytes stay behind a
// shorter input. The path comes back even when the file could not be opened.
std::wstring WriteInput(const char* name, const uint8_t* data, size_t size)
{
    const std::string path = Folder() + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // Each byte becomes one wide character, which keeps the path intact as long as the folder name
    // is ASCII.
    return std::wstring(path.begin(), path.end());
}

// Runs the whole saving path without touching the disk. The result of Save is ignored, since a
// failed save is a normal outcome for a fuzzed document.
void SaveToMemory(CTarvenCalib& calib)
{
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    calib.Save(writer);
    // The writer goes first: freeing it flushes what is still pending into the buffer, which must
    // therefore still exist.
    xmlFreeTextWriter(writer);
    xmlBufferFree(buffer);
}

// Removes the folder and its files when the process ends.
struct Cleanup
{
    // Calling Folder() here completes its static before this object, so it is also destroyed after
    // it.
    std::string folder = Folder();
    ~Cleanup()
    {
        // rmdir removes only an empty folder, so each name given to WriteInput has to be in this
        // list.
        for (const char* name : {"f.tmc", "f.tsp", "f.ini", "f.xml", "f.lns"})
            unlink((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
};

// Sends standard output to /dev/null while it lives: the dumps are exercised, not shown.
class QuietOutput
{
public:
    QuietOutput()
    {
        static const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Text buffered before this point is pushed out first, or it would end up in /dev/null
        // with the dumps.
        std::fflush(stdout);
        m_Saved = dup(1);
        dup2(null, 1);
    }
    ~QuietOutput()
    {
        // Flushing while descriptor 1 still leads to /dev/null keeps the buffered dumps out of the
        // real output. Closing the saved copy afterwards stops each input from using up a
        // descriptor.
        std::fflush(stdout);
        dup2(m_Saved, 1);
        close(m_Saved);
    }

private:
    int m_Saved;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and destroyed at exit, so the folder lasts across all inputs of the
    // process.
    static Cleanup cleanup;
    if (size == 0)
        return 0;
    QuietOutput quiet;
    // A first byte of 7 gives 7 % 5 = 2, the INI file. The size check above makes data[0]
    // readable.
    const uint8_t mode = data[0] % 5;
    ++data;
    --size;
    if (mode == 0) {
        CTarvenCalib calib;
        // The result is not looked at: the calls below also run on whatever a refused file leaves
        // in the document.
        calib.Load(WriteInput("f.tmc", data, size).c_str());
        SaveToMemory(calib);
        calib.Print();
        calib.IsValid();
        calib.AddSection(L"META");
        return 0;
    }
    // Indexed by mode. Slot 0 is never used, because mode 0 has returned above.
    static const char* names[] = {"", "f.tsp", "f.ini", "f.xml", "f.lns"};
    const std::wstring path = WriteInput(names[mode], data, size);
    CTarvenCalib calib;
    CSection* section = nullptr;
    // Both modes fill the same kind of section and differ in the file name handed to Load.
    if (mode == 1 || mode == 2)
        section = calib.AddSection(L"LASER_SCANNER");
    else if (mode == 3)
        section = calib.AddSection(L"SENTIVO");
    else
        section = calib.AddSection(L"OPTIC_MODEL");
    if (section) {
        section->Load(path.c_str());
        section->Print();
        section->IsValid();
        SaveToMemory(calib);
    }
    return 0;
}

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    // Puts the mode in front of the text, the layout the entry point takes apart. Modes 0 to 4
    // pass the modulo unchanged.
    auto add = [&](uint8_t mode, const std::string& text) {
        std::vector<uint8_t> seed{mode};
        seed.insert(seed.end(), text.begin(), text.end());
        seeds.push_back(seed);
    };
    add(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB edition=\"TARVENscan\" checksum=\"1\">"
           "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/><date day=\"05\" month=\"03\" year=\"2010\"/>"
           "<device serial=\"S12\"/></META><ASSEMBLY revision=\"1\" external=\"a.asm\"/>"
           "<OPTIC_MODEL revision=\"1\" type=\"rectilinear\" FLENGTH=\"8.0E+00\" WIDTH=\"6.4E+00\" HEIGHT=\"4.8E+00\">"
           "<mesh_v0 v0=\"-0.5\" v1=\"-0.5\"/><sensor_size width=\"6.4\" height=\"4.8\"/><fov/><center/></OPTIC_MODEL>"
           "<X a=\"1\"><X><y/></X></X><LASER_SCANNER revision=\"1\"><ethernet ip=\"1.2.3.4\" port=\"2111\"/>"
           "<scanner_vectors><position x=\"1\" y=\"2\" z=\"3\"/><zeroview x=\"1\"/><zeroup z=\"1\"/></scanner_vectors>"
           "<control_points><prism name=\"P\" x=\"1\" y=\"2\" z=\"3\"/></control_points></LASER_SCANNER>"
           "<SENTIVO revision=\"1\"><sensor width=\"1\"/><pixel_rate maximum=\"5\"/><line_color pattern=\"0XFF\"/>"
           "<focus_offsets nr=\"3\"><entry x=\"3\" y=\"1\"/><entry x=\"1\"/><entry x=\"2\" y=\"2\"/></focus_offsets></SENTIVO>"
           "<CONFIGURATION revision=\"1\" external=\"c.cfg\"/><CAMERA_RESPONSE_CURVE revision=\"1\">"
           "<LUT_Red><entry in=\"1\" out=\"2\"/></LUT_Red><LUT_Green/><SAMPLE_Blue><entry value=\"1\" exposure=\"2\"/>"
           "</SAMPLE_Blue></CAMERA_RESPONSE_CURVE></TARVEN_CALIB>\n");
    add(1, "<TARVEN_SCAN_PROFILE><META><scanner_position x=\"1\" y=\"2\" z=\"3\"/><scanner_zeroview x=\"1\"/>"
           "<scanner_zeroup z=\"1\"/><prisms><vector x=\"1\" y=\"1\" z=\"1\"/></prisms></META></TARVEN_SCAN_PROFILE>");
    // Mixes both line endings, both comment signs, a bracketed header and a key byte that is not
    // valid UTF-8.
    add(2, "# scanner\r\nEthernet IP address = 10.0.0.5 main\r\nEthernet TCP port=2111\r\n[x]\n;c\n\xE9=\xC3\xA9\n");
    add(3, "<doc><SENTIVO><sensor width=\"2\"/><focus_offsets nr=\"2\"><entry x=\"2\" y=\"1\"/><entry x=\"1\" y=\"1\"/>"
           "</focus_offsets></SENTIVO></doc>");
    add(4, "<OPTIC_MODEL type=\"equidistant\" FLENGTH=\"8\"><mesh_v3 v0=\"0.1\"/><sensor_size width=\"6\" height=\"4\"/>"
           "</OPTIC_MODEL>");
}
