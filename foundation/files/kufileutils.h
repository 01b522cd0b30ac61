#pragma once
// Whole-file and directory utilities on virtual paths. Paths that cannot be opened throw
// KxFileError as KuFile does.

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>
#include <string>
#include <vector>

// The whole file. Files of 4 GiB or more do not fit a buffer and throw KxFileError.
KuDataBuffer<unsigned char> kuReadFile(const std::string& path);
// The whole file when it holds at most maxLength bytes; a longer one throws KxFileError "kuReadFile
// file too large" unread.
KuDataBuffer<unsigned char> kuReadFile(const std::string& path, uint32_t maxLength);
// Makes the file hold the buffer. A file of the computer's own file system is replaced whole
// through a temporary file beside it, pushed to the disk and renamed over it, so that a crash or a
// full disk leaves the old bytes (an existing file keeps its permissions; a symbolic link stays and
// its file is replaced). Device files and files of other file systems are truncated and written.
void kuWriteFile(const std::string& path, const KuDataBuffer<unsigned char>& buffer);
// With lineEnds set, a carriage return is written before every line feed.
void kuWriteTextFile(const std::string& path, const std::string& text, bool lineEnds);
// The lines of the text before the first zero byte; each line feed ends a line. With stripCR set (always
// on a camera memory file system) a carriage return before a line feed is dropped.
// Longer files than maxLength are refused as kuReadFile refuses them.
void kuReadTextLines(const std::string& path, std::vector<std::string>& lines, bool stripCR,
                     uint32_t maxLength = 0xFFFFFFFFu);
int64_t kuGetFileSize(const std::string& path);
// True when the file can be opened for reading.
bool kuFileExists(const std::string& path);
// True when an existing file can be opened for writing; nothing is created.
bool kuIsFileWritable(const std::string& path);
// Creates the directory, with withParents set its missing parents first.
bool kuCreateDirectories(const std::string& path, bool withParents);
uint64_t kuGetBytesFree(const std::string& path);
// Removes a file or an empty directory, with recursive set a directory and all it holds.
bool kuRemove(const std::string& path, bool recursive);
// Copies in chunks of chunkSize bytes (0 means 1 MiB); the target is created or truncated.
void kuCopyFile(const std::string& sourcePath, const std::string& targetPath, uint32_t chunkSize);
// Copies the members of the source directory into the existing target directory, recursively.
void kuCopyTree(const std::string& sourceDirectory, const std::string& targetDirectory);
// Creates the target with its parents, then copies the tree.
void kuCopyDirectory(const std::string& sourceDirectory, const std::string& targetDirectory);
