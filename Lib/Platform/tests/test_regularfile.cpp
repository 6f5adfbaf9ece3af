/*
 * Exercises opening and reading by path against real entries in a temporary folder: pipes, links,
 * devices, folders and files. The refusal test runs the same paths through the stream, descriptor
 * and whole-file calls and compares the error codes. The reading test then covers links, the size
 * limit, the state of the returned stream and empty files.
 */
#include "Platform/RegularFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;
using platform_test::TempDir;

namespace {

// A failed ASSERT leaves this helper but not the calling test. Mode "wb" truncates, so writing an
// empty text empties an existing file.
void Write(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

// What a user may name by mistake is refused at once, with the reason in errno; a named pipe
// without a writer must not block.
TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const std::string pipe = dir.File("batch.tpb");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = dir.File("link.tpb");
  ASSERT_EQ(symlink(pipe.c_str(), link.c_str()), 0);
  // Links are judged by their target, so the link to the pipe gives the same error as the pipe.
  struct Case {
    std::string path;
    int error;
  } cases[] = {{pipe, ENXIO}, {link, ENXIO}, {"/dev/zero", ENXIO}, {"/dev/null", ENXIO},
               {dir.Path(), EISDIR}, {dir.File("missing.tpp"), ENOENT}};
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that an error left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(OpenRegularFile(std::string_view(c.path)), nullptr);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(OpenRegularFileDescriptor(std::string_view(c.path)), -1);
    // Starts with one byte so that the empty check shows a failed read clears old content.
    std::vector<uint8_t> data{1};
    EXPECT_FALSE(ReadRegularFile(std::string_view(c.path), data));
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(data.empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(DescribeOpenError(ENXIO), "it is not a regular file (a pipe, device or socket)");
  EXPECT_EQ(DescribeOpenError(ENOENT), "it does not exist");
}

TEST(RegularFile, ReadsRegularFilesAndLinksToThemWithinTheLimit) {
  TempDir dir;
  const std::string file = dir.File("project.tpp");
  Write(file, "0123456789");
  const std::string link = dir.File("link.tpp");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadRegularFile(std::string_view(link), data));
  EXPECT_EQ(std::string(data.begin(), data.end()), "0123456789");
  ASSERT_TRUE(ReadRegularFile(std::string_view(file), data, 10));
  EXPECT_EQ(data.size(), 10u);
  errno = 0;
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_FALSE(ReadRegularFile(std::string_view(file), data, 9));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(data.empty());

  // The stream reads blocking again, and a large sparse file is refused by its size alone.
  FILE* f = OpenRegularFile(std::string_view(file));
  ASSERT_NE(f, nullptr);
  char text[11] = {};
  EXPECT_EQ(fread(text, 1, 10, f), 10u);
  EXPECT_STREQ(text, "0123456789");
  EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
  fclose(f);
  const std::string sparse = dir.File("sparse.bin");
  const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets a length of 64 GiB without writing data. The cast comes before the shift because 1 << 36
  // does not fit an int.
  ASSERT_EQ(ftruncate(fd, off_t(1) << 36), 0);
  close(fd);
  EXPECT_FALSE(ReadRegularFile(std::string_view(sparse), data, 1 << 20));
  EXPECT_EQ(errno, EFBIG);

  // An empty file reads as empty.
  Write(file, "");
  // Filled beforehand, so an empty result proves that a successful read replaces the content
  // instead of appending.
  data.assign(3, 1);
  ASSERT_TRUE(ReadRegularFile(std::string_view(file), data));
  EXPECT_TRUE(data.empty());
}
