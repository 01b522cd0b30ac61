#pragma once
// Ini files: sections "[name]" of entries "key = value", read and edited in place.
//
// The reader keeps every line of the file; sections and entries only remember the line they live
// on. A write replaces or inserts single lines, so comments, blank lines, unknown entries and the
// order of the file survive a rewrite byte for byte. Saved files end every line with CR LF.
//
// Line grammar (blanks are tab and space, comment characters ";#%"):
//   - first non-blank character none or a comment character: ignored line;
//   - "[": section header, the name is the text between the first "[" and the first "]";
//   - otherwise an entry: the key is the trimmed text before the first "=", the value runs from
//     the first non-blank character after that "=" up to the first comment character, trailing
//     blanks removed. A double-quoted part ("..." with \" and \\ escapes, the string text form of
//     properties) may hold comment characters; an unclosed quote is an ordinary character.
// Names and keys compare case-sensitively.
//
// Failures: with exceptions enabled every failure throws one of the KxIni errors below; opened
// quietly, the constructor logs at level E and the operations return false.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kxbase.h"

#include <concepts>
#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

class KuPropertyInterface;

// Base of the ini errors; also thrown with the file layer's message when reading the file fails.
KX_DECLARE_EXCEPTION(KxIniReader, KxBase);

// "Ini-File not found: " + path
class KxIniFileNotFound : public KxIniReader
{
public:
    explicit KxIniFileNotFound(const std::string& path);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// "Ini-File is read-only: " + path
class KxIniFileReadOnly : public KxIniReader
{
public:
    explicit KxIniFileReadOnly(const std::string& path);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// "Ini-File is write-only: " + path
class KxIniFileWriteOnly : public KxIniReader
{
public:
    explicit KxIniFileWriteOnly(const std::string& path);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// "Section or Entry not found: [" + section + "]  " + key
class KxIniSectionOrEntryNotFound : public KxIniReader
{
public:
    KxIniSectionOrEntryNotFound(const std::string& section, const std::string& key);
    const std::string& section() const { return m_section; }
    const std::string& key() const { return m_key; }

private:
    std::string m_section;
    std::string m_key;
};

// "Syntax Error! " + text
class KxIniSyntaxError : public KxIniReader
{
public:
    explicit KxIniSyntaxError(const std::string& text);
};

// Value types of readValueDef and of readValue.
template <class T>
concept KuIniDefValueType = std::same_as<T, std::string> || std::same_as<T, bool> ||
                            std::same_as<T, int> || std::same_as<T, unsigned long> ||
                            std::same_as<T, KuDataBuffer<unsigned char>>;
template <class T>
concept KuIniValueType = std::same_as<T, std::string> || std::same_as<T, bool> ||
                         std::same_as<T, int> || std::same_as<T, unsigned long>;

class KuIniReader
{
public:
    // Open modes. Any other value is treated as read-only.
    enum eMode : uint32_t {
        MODE_READ_ONLY = 0,
        MODE_READ_WRITE = 1,
        // Nothing is read; the file is regenerated from what is written.
        MODE_WRITE_ONLY = 2,
    };

    // Opens and parses the file. quiet: no exceptions, failures are logged at level E and the
    // reader stays empty (or keeps what parsed before a syntax error). allowMissing: a missing
    // file is an empty one.
    // Files larger than this are not read: with exceptions KxIniReader "kuReadFile file too large",
    // quietly a W line and an empty file that is never saved over the large one.
    static constexpr uint32_t kMaxFileSize = 1u << 20;

    KuIniReader(const std::string& path, bool quiet, uint32_t mode, bool allowMissing);
    // Saves when modified (see save); a failure is logged, never thrown.
    ~KuIniReader();
    KuIniReader(const KuIniReader&) = delete;
    KuIniReader& operator=(const KuIniReader&) = delete;

    const std::string& getPath() const { return m_path; }
    uint32_t getMode() const { return m_mode; }
    bool isModified() const { return m_modified; }
    // Whether the file could be opened for reading when the reader was created.
    bool fileExisted() const { return m_fileExisted; }

    bool hasSection(const std::string& section) const;
    bool hasEntry(const std::string& section, const std::string& key) const;

    // The value text of the entry; false when the section or entry is missing or the value is
    // empty. Ignores the mode: in write-only mode it sees what was written since opening.
    bool readSectionEntryValue(const std::string& section, const std::string& key,
                               std::string& value) const;

    // Typed read. Missing value: value = defaultValue, false. Text that does not convert: false
    // (KxIniSyntaxError with exceptions); int, unsigned long and buffers then take the default,
    // bool keeps its value. Conversions:
    //   bool: the number 0 or 1, else the words true or false;
    //   int, unsigned long: every blank removed, then a decimal number from the start (text after
    //     it ignored); unsigned long takes 0 ... 0xFFFFFFFF without sign;
    //   KuDataBuffer<unsigned char>: blanks removed, then the buffer text form "(0a ff ...)".
    // Write-only mode: false with the value untouched (KxIniFileWriteOnly with exceptions).
    template <KuIniDefValueType T>
    bool readValueDef(const std::string& section, const std::string& key, T& value,
                      const std::type_identity_t<T>& defaultValue);

    // readValueDef with the default 0, false or empty; on failure the value keeps what it held
    // before, and with exceptions KxIniSectionOrEntryNotFound is thrown.
    template <KuIniValueType T>
    bool readValue(const std::string& section, const std::string& key, T& value);

    // Sets the entry "key = value": a rewrite replaces the entry's whole line (a comment after the
    // value goes), a new entry follows the section's last entry, a new section is appended after
    // an empty line. Refused (KxIniSyntaxError with exceptions, else E log line and false): a
    // value holding a line feed, carriage return or zero byte, a section name holding "]" or
    // those, a key that is empty, has outer blanks, holds "=" or those, or begins with "[" or a
    // comment character: such lines would not read back as written.
    // Read-only mode: false (KxIniFileReadOnly with exceptions).
    bool writeValue(const std::string& section, const std::string& key, const std::string& value);
    // The buffer in its text form "(0a ff ...)".
    bool writeValue(const std::string& section, const std::string& key,
                    const KuDataBuffer<unsigned char>& value);

    // Sets (";" + text), replaces or, with an empty text, removes the description line of an
    // existing entry: the line directly above it when that line is a pure comment line (first
    // non-blank character one of ";#%"). Any other line above (another entry, possibly with a
    // trailing comment, a header, a blank line) is left alone.
    bool writeEntryComment(const std::string& section, const std::string& key,
                           const std::string& text);

    // Removes the section's lines: from the line after the previous section's last entry (the
    // file's first line for the first section) through its own last entry and the empty lines
    // that follow. Read-write mode only.
    bool deleteSection(const std::string& section);

    // Reads every writable property of the interface (index order) from the entry named after it,
    // through the property's text form. Without useDefaults the first failure ends the loop
    // (rethrown with exceptions, else false) and missing entries leave their properties alone.
    // With useDefaults a missing entry resets its property to the default, and an unreadable one
    // too, with the W line "KuIniReader: <error>, using default value <default>".
    // Write-only mode: false (KxIniFileWriteOnly with exceptions).
    bool readProperties(const std::string& section, KuPropertyInterface& properties, bool useDefaults);

    // Writes every writable property of the interface as an entry named after it, with its value
    // in its text form, after deleting the section first when replaceSection is set; with
    // withDescriptions each entry gets its DESCRIPTION as description line (line breaks in it
    // written as blanks). A property that cannot be written does not keep the others from being
    // written; the first failure is rethrown after the loop with exceptions, else the result is
    // false.
    bool writeProperties(const std::string& section, KuPropertyInterface& properties,
                         bool replaceSection, bool withDescriptions);

    // Writes the file when modified and not read-only, then clears the modified flag. A write
    // failure throws the file layer's error with exceptions, else is logged and returns false
    // (the reader stays modified).
    bool save();

private:
    using LineIterator = std::list<std::string>::iterator;
    using ConstLineIterator = std::list<std::string>::const_iterator;

    struct Entry
    {
        std::string key;
        LineIterator line;
    };
    struct Section
    {
        std::string name;
        LineIterator header;
        // The section's last entry line, or its header while it has none.
        LineIterator last;
        std::vector<Entry> entries;
        std::unordered_map<std::string, size_t> entryIndex;
    };

    bool load();
    bool parse();
    bool syntaxError(const std::string& text) const;
    bool failReadOnly() const;
    bool checkReadable() const;
    bool refuseWrite(const std::string& text) const;
    Section* findSection(const std::string& name);
    const Section* findSection(const std::string& name) const;
    const Entry* findEntry(const std::string& section, const std::string& key) const;
    void rebuildSectionIndex();

    std::vector<Section> m_sections;
    std::unordered_map<std::string, size_t> m_sectionIndex;
    std::string m_path;
    bool m_exceptions;
    uint32_t m_mode;
    bool m_fileExisted = false;
    bool m_modified = false;
    // Set when an existing file's lines could not be taken in (quiet failures): saving then would
    // replace the user's file by a partial one, so it never writes.
    bool m_saveBlocked = false;
    std::list<std::string> m_lines;
};

template <>
bool KuIniReader::readValueDef<std::string>(const std::string& section, const std::string& key,
                                            std::string& value, const std::string& defaultValue);
template <>
bool KuIniReader::readValueDef<bool>(const std::string& section, const std::string& key,
                                     bool& value, const bool& defaultValue);
template <>
bool KuIniReader::readValueDef<int>(const std::string& section, const std::string& key,
                                    int& value, const int& defaultValue);
template <>
bool KuIniReader::readValueDef<unsigned long>(const std::string& section,
                                              const std::string& key, unsigned long& value,
                                              const unsigned long& defaultValue);
template <>
bool KuIniReader::readValueDef<KuDataBuffer<unsigned char>>(
    const std::string& section, const std::string& key, KuDataBuffer<unsigned char>& value,
    const KuDataBuffer<unsigned char>& defaultValue);

template <KuIniValueType T>
bool KuIniReader::readValue(const std::string& section, const std::string& key, T& value)
{
    const T previous = value;
    bool found = false;
    try {
        found = readValueDef<T>(section, key, value, T{});
    } catch (...) {
        value = previous;
        throw;
    }
    if (!found) {
        value = previous;
        if (m_exceptions)
            throw KxIniSectionOrEntryNotFound(section, key);
    }
    return found;
}
