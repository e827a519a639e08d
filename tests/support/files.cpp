// File helpers for tests (see files.h).
#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Uses lstat, so a symlink is unlinked rather than followed. A path that does not exist returns
// quietly.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Restores permissions first, so a folder a test made unreadable or unwritable can be listed
    // and emptied.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    // Removes the folder only after its entries are gone. Any failure here is ignored.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Walks depth first and appends each entry before its children. lstat keeps symlinked folders from
// being entered. A folder that cannot be opened adds nothing.
void list_into(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* dir = opendir((root + "/" + rel).c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // For example, rel "sub" and name "b" give "sub/b".
    const std::string child = rel.empty() ? name : rel + "/" + name;
    out->push_back(child);
    struct stat st;
    if (lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      list_into(root, child, out);
    }
  }
  closedir(dir);
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer. An empty
// TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/tarvel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = pattern;
}

TempDir::~TempDir() { remove_tree(path); }

std::string TempDir::operator/(const std::string& name) const { return path + "/" + name; }

// Reads in 64 KiB chunks until fread returns 0. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

Bytes read_bytes(const std::string& path) {
  const std::string bytes = read_file(path);
  return Bytes(bytes.begin(), bytes.end());
}

// The fclose result is checked too, because an error from a buffered write may only show up there.
void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// lstat means a dangling symlink still counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> out;
  list_into(root, "", &out);
  // Sorting gives a fixed order independent of readdir, and "sub" comes before "sub/b".
  std::sort(out.begin(), out.end());
  return out;
}
