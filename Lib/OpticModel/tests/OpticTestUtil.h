// Helpers of the lens model tests: XML round trips in memory, temporary folders, outside tools.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OpticModel/OpticModel.h"

namespace optictest {

// Saves the model into an "OPTIC_MODEL" element of a new document; returns the XML text.
inline std::string SaveToText(OpticModel& model, bool* saved = nullptr)
{
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(writer, BAD_CAST "OPTIC_MODEL");
    const bool ok = model.Save(writer);
    if (saved)
        *saved = ok;
    xmlTextWriterEndElement(writer);
    xmlTextWriterEndDocument(writer);
    xmlFreeTextWriter(writer);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                     static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return text;
}

// A reader over the text, safe options, moved to the first element named `element`.
struct Reader
{
    xmlTextReaderPtr reader = nullptr;
    std::string text;

    explicit Reader(std::string xml, const char* element = "OPTIC_MODEL") : text(std::move(xml))
    {
        reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, XML_PARSE_NONET);
        while (reader && xmlTextReaderRead(reader) == 1) {
            if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT &&
                std::string(reinterpret_cast<const char*>(xmlTextReaderConstName(reader))) ==
                    element)
                return;
        }
    }
    ~Reader()
    {
        if (reader)
            xmlFreeTextReader(reader);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::string Name() const
    {
        const xmlChar* n = xmlTextReaderConstName(reader);
        return n ? reinterpret_cast<const char*>(n) : "";
    }
    int NodeType() const { return xmlTextReaderNodeType(reader); }
};

// LoadOpticModel on the element, owned by a smart pointer.
inline std::unique_ptr<OpticModel> LoadFromText(const std::string& xml)
{
    Reader r(xml);
    return std::unique_ptr<OpticModel>(LoadOpticModel(r.reader));
}

// A private temporary folder, removed with its files at the end of the test.
struct TempDir
{
    std::string path;
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/optic-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path = buf.data();
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

inline bool WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Runs a command and returns its standard output; exitCode receives the exit status.
inline std::string RunCommand(const std::string& command, int* exitCode = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (exitCode)
            *exitCode = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
        out.append(buf, n);
    const int status = pclose(pipe);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline bool HaveNumpy()
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return false;
    int code = 0;
    RunCommand("/usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null", &code);
    return code == 0;
}

inline bool HaveXmllint() { return access("/usr/bin/xmllint", X_OK) == 0; }

// Runs a Python script (written into dir) with /usr/bin/python3 and returns the numbers it
// prints, whitespace separated.
inline std::vector<double> RunPython(const TempDir& dir, const std::string& script)
{
    const std::string path = dir.File("oracle.py");
    WriteFile(path, script);
    int code = 0;
    const std::string out = RunCommand("/usr/bin/python3 '" + path + "'", &code);
    std::vector<double> values;
    if (code != 0)
        return values;
    const char* p = out.c_str();
    char* end = nullptr;
    for (;;) {
        const double v = std::strtod(p, &end);
        if (end == p)
            break;
        values.push_back(v);
        p = end;
    }
    return values;
}

} // namespace optictest
