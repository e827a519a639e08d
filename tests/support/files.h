// Bytes and files for tests: the byte-buffer type, a private temporary
// folder removed with everything in it when the TempDir goes out of scope,
// and whole-file read, write and listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A buffer of bytes as the decoders take it (files built or read by tests).
using Bytes = std::vector<uint8_t>;

struct TempDir {
  TempDir();   // creates a new empty folder under $TMPDIR (or /tmp)
  ~TempDir();  // removes it recursively, restoring write permission as needed
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // path + "/" + name
  std::string operator/(const std::string& name) const;
  std::string path;
};

// The whole file's bytes; empty when it cannot be read (check file_exists).
std::string read_file(const std::string& path);
// The same as Bytes.
Bytes read_bytes(const std::string& path);
// Creates or truncates the file (its folder must exist); aborts the test
// process with a message if it cannot be written whole.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Every entry below root as a path relative to it ("a.png", "sub", "sub/b"),
// sorted; folders are listed too.
std::vector<std::string> list_tree(const std::string& root);
