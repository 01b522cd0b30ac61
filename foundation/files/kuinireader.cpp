/*
 * Reads an ini file as a sequence of text lines and indexes it: sections by name to their place in
 * m_sections, and per section its entries by key, each entry holding an iterator to its line and
 * each section to its header and last entry line. Reads find an entry and take the value from its
 * line text; writes change lines in place, replacing an entry's line, inserting after its
 * section's last entry or appending a new section. The mode limits what may be done, m_exceptions
 * chooses between throwing and returning false, and save, also run by the destructor, writes the
 * lines back with CRLF ends when anything changed.
 */
#include "foundation/files/kuinireader.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyreference.h"

#include <exception>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace {

void logError(const std::string& text)
{
    kuLogE << text << KuLogStream::endLine;
}

// ---- Line grammar ----------------------------------------------------------------------------

bool isBlank(char c)
{
    // Only space and tab are blanks; other white space counts as text of a key or value.
    return c == ' ' || c == '\t';
}

bool isComment(char c)
{
    return c == ';' || c == '#' || c == '%';
}

bool isLineBreakOrZero(char c)
{
    // These may not appear in written text: a line feed would split the line when saved, and a
    // zero byte ends the text when it is read back.
    return c == '\n' || c == '\r' || c == '\0';
}

size_t firstNonBlank(const std::string& s, size_t from = 0)
{
    while (from < s.size() && isBlank(s[from]))
        ++from;
    return from;
}

// One past the last non-blank character of s[from, to).
size_t trimEnd(const std::string& s, size_t from, size_t to)
{
    while (to > from && isBlank(s[to - 1]))
        --to;
    return to;
}

// The closing quote of a quoted part whose opening quote is at open, or npos. Inside quotes a
// backslash takes the next character with it (\" and \\ of the string text form).
size_t closingQuote(const std::string& s, size_t open)
{
    // Example: for the text "x\"y" with open at its first quote, the backslash makes the loop skip
    // the inner quote, and the last quote is returned.
    for (size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i;
    }
    return std::string::npos;
}

// The value of an entry line: after the first "=", from its first non-blank character up to the
// first comment character outside a closed double-quoted part, trailing blanks removed.
bool lineValue(const std::string& line, std::string& value)
{
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    // The value starts after the first "=", so any further "=" signs belong to the value.
    const size_t begin = firstNonBlank(line, eq + 1);
    size_t end = begin;
    while (end < line.size() && !isComment(line[end])) {
        // Example: name = "a;b" ; note gives "a;b" with its quotes kept; an unclosed quote is
        // stepped over like any character, so a later ";" still ends the value.
        if (line[end] == '"') {
            const size_t close = closingQuote(line, end);
            if (close != std::string::npos) {
                end = close + 1;
                continue;
            }
        }
        ++end;
    }
    end = trimEnd(line, begin, end);
    // An empty value reads as no value, so the readers fall back to their defaults.
    if (end == begin)
        return false;
    value.assign(line, begin, end - begin);
    return true;
}

// A description line is a pure comment line: its first non-blank character is a comment
// character. An entry or header with a trailing comment is never one, so replacing or removing a
// description cannot destroy it.
bool isDescriptionLine(const std::string& line)
{
    const size_t p = firstNonBlank(line);
    return p < line.size() && isComment(line[p]);
}

// Section and key for a log or error text, line breaks and zero bytes shown escaped.
std::string placeText(const std::string& section, const std::string& key)
{
    // Escaping keeps a name that holds a line feed on one line of the log: section "a" LF "b"
    // shows as a\nb.
    std::string out = " in [";
    auto append = [&out](const std::string& text) {
        for (const char c : text) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\0')
                out += "\\0";
            else
                out += c;
        }
    };
    append(section);
    out += "] ";
    append(key);
    return out;
}

std::string withoutBlanks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!isBlank(c))
            out += c;
    return out;
}

// A decimal number at the start of text: optional sign, digits; text after it is ignored.
bool parseDecimalPrefix(const std::string& text, bool allowMinus, uint64_t limitPositive,
                        uint64_t limitNegative, int64_t& out)
{
    // Example: "-12ab" with allowMinus gives -12; "+" alone or "ab" give false because no digit
    // follows.
    size_t p = 0;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        if (negative && !allowMinus)
            return false;
        ++p;
    }
    const size_t digits = p;
    uint64_t magnitude = 0;
    // A negative limit one larger than the positive one admits the smallest int.
    const uint64_t limit = negative ? limitNegative : limitPositive;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        magnitude = magnitude * 10 + uint64_t(text[p] - '0');
        // Checked after each digit, so a long run of digits fails as soon as it passes the limit
        // instead of wrapping.
        if (magnitude > limit)
            return false;
        ++p;
    }
    if (p == digits)
        return false;
    out = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return true;
}

const char kBoolSignature[] =
    "bool KuIniReader::readValueDef<bool>(const std::string& section, const std::string& key, "
    "bool& value, const bool& defaultValue)";
const char kIntSignature[] =
    "bool KuIniReader::readValueDef<int>(const std::string& section, const std::string& key, "
    "int& value, const int& defaultValue)";
const char kULongSignature[] =
    "bool KuIniReader::readValueDef<unsigned long>(const std::string& section, const "
    "std::string& key, unsigned long& value, const unsigned long& defaultValue)";
const char kBufferSignature[] =
    "bool KuIniReader::readValueDef<KuDataBuffer<unsigned char>>(const std::string& section, "
    "const std::string& key, KuDataBuffer<unsigned char>& value, const "
    "KuDataBuffer<unsigned char>& defaultValue)";

} // namespace

// ---- Errors -----------------------------------------------------------------------------------

KxIniFileNotFound::KxIniFileNotFound(const std::string& path)
    : KxIniReader("Ini-File not found: " + path), m_path(path)
{
}

KxIniFileReadOnly::KxIniFileReadOnly(const std::string& path)
    : KxIniReader("Ini-File is read-only: " + path), m_path(path)
{
}

KxIniFileWriteOnly::KxIniFileWriteOnly(const std::string& path)
    : KxIniReader("Ini-File is write-only: " + path), m_path(path)
{
}

KxIniSectionOrEntryNotFound::KxIniSectionOrEntryNotFound(const std::string& section,
                                                         const std::string& key)
    : KxIniReader("Section or Entry not found: [" + section + "]  " + key), m_section(section),
      m_key(key)
{
}

KxIniSyntaxError::KxIniSyntaxError(const std::string& text) : KxIniReader("Syntax Error! " + text)
{
}

// ---- Life cycle -------------------------------------------------------------------------------

KuIniReader::KuIniReader(const std::string& path, bool quiet, uint32_t mode, bool allowMissing)
    : m_path(path), m_exceptions(!quiet),
      m_mode(mode == MODE_READ_WRITE || mode == MODE_WRITE_ONLY ? mode : MODE_READ_ONLY)
{
    // Whether the file exists is taken once here; load reads the file only when it did, so a
    // missing file accepted through allowMissing starts empty.
    m_fileExisted = kuFileExists(m_path);
    // Unknown modes became read-only above. Without allowMissing, a missing file ends construction
    // here when quiet, leaving an empty reader.
    if (m_mode != MODE_WRITE_ONLY && !m_fileExisted && !allowMissing) {
        if (m_exceptions)
            throw KxIniFileNotFound(m_path);
        logError("ini-file not found: " + m_path);
        return;
    }
    // A read-write or write-only reader of a file it cannot write keeps no contents and blocks
    // saving, so the file is never overwritten.
    if (m_fileExisted && m_mode != MODE_READ_ONLY && !kuIsFileWritable(m_path)) {
        if (m_exceptions)
            throw KxIniFileReadOnly(m_path);
        logError("ini-file read only: " + m_path);
        m_saveBlocked = true;
        return;
    }
    // After a parse failure in quiet mode, the lines and the sections read before the faulty line
    // are kept.
    if (!load())
        logError("error parsing ini-file: " + m_path + "! For better diagnosis enable exceptions!");
}

KuIniReader::~KuIniReader()
{
    // An exception must not leave a destructor, where it would end the program, so save failures
    // are only logged.
    try {
        save();
    } catch (const std::exception& e) {
        logError(std::string("KuIniReader::~KuIniReader saving failed: ") + e.what());
    } catch (...) {
        logError("KuIniReader::~KuIniReader saving failed: " + m_path);
    }
}

bool KuIniReader::load()
{
    // All indexes are cleared together because entries and sections point into m_lines.
    m_lines.clear();
    m_sections.clear();
    m_sectionIndex.clear();
    m_modified = false;
    // A write-only reader and a missing file start with no lines; the first save then writes only
    // what was written.
    if (m_mode == MODE_WRITE_ONLY || !m_fileExisted)
        return true;
    std::vector<std::string> lines;
    try {
        // stripCR is always set, so CRLF files read as plain lines; kMaxFileSize bounds what is
        // read.
        kuReadTextLines(m_path, lines, true, kMaxFileSize);
    } catch (const std::exception& e) {
        // The file's contents are unknown: a save would overwrite them with a partial file.
        m_saveBlocked = true;
        if (m_exceptions)
            throw KxIniReader(e.what());
        // No ini file is that large: it is left as it is and read as empty, the defaults apply.
        if (std::string_view(e.what()).starts_with("kuReadFile file too large")) {
            kuLogW << "KuIniReader: larger than " << kMaxFileSize << " bytes, not read, the defaults apply: " << m_path
                   << KuLogStream::endLine;
            return true;
        }
        return false;
    }
    // One final empty line is dropped: "a\n\n" reads as the single line "a", which save writes
    // back as "a\r\n".
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    m_lines.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    return parse();
}

bool KuIniReader::syntaxError(const std::string& text) const
{
    if (m_exceptions)
        throw KxIniSyntaxError(text);
    return false;
}

bool KuIniReader::parse()
{
    for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        const std::string& line = *it;
        // Blank lines and pure comment lines stay in m_lines as text but are not indexed.
        const size_t first = firstNonBlank(line);
        if (first == line.size() || isComment(line[first]))
            continue;
        if (line[first] == '[') {
            // The name lies between the first "[" and the first "]", with blanks kept and text
            // after "]" ignored: "[net] ; x" names "net" and "[ a ]" names " a ".
            const size_t close = line.find(']');
            if (close == std::string::npos)
                return syntaxError("Missing closing brace ] in section: " + line);
            const size_t open = line.find('[');
            // A "]" before the first "[" leaves no name between them.
            std::string name = close > open ? line.substr(open + 1, close - open - 1) : std::string();
            // On a duplicate, parse stops; sections and entries before it stay indexed.
            if (m_sectionIndex.count(name))
                return syntaxError("Double occurrence of section: " + name);
            m_sectionIndex.emplace(name, m_sections.size());
            // A new section's last line starts at its header and moves down with each entry.
            m_sections.push_back(Section{std::move(name), it, it, {}, {}});
            continue;
        }
        // Any other non-blank, non-comment line must be an entry; a missing "=" is a syntax error.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            return syntaxError("Missing = in entry:" + line);
        // The key runs from the first non-blank character to the first "=", with trailing blanks
        // trimmed: "  port = 80" gives "port".
        std::string key = line.substr(first, trimEnd(line, first, eq) - first);
        // A line that starts with "=" names no key; it is kept as text and not read.
        if (key.empty())
            continue;
        if (m_sections.empty())
            return syntaxError("Entry: " + key + " defined outside of any section!");
        Section& section = m_sections.back();
        if (section.entryIndex.count(key))
            return syntaxError("Double occurrence of entry: " + key + " in section: " +
                               section.name);
        section.entryIndex.emplace(key, section.entries.size());
        section.entries.push_back(Entry{std::move(key), it});
        // last follows entries only, so comment and blank lines after a section's final entry lie
        // outside it, and new entries are inserted before them.
        section.last = it;
    }
    return true;
}

// ---- Lookups ----------------------------------------------------------------------------------

KuIniReader::Section* KuIniReader::findSection(const std::string& name)
{
    const auto it = m_sectionIndex.find(name);
    // Sections are stored by position; m_sectionIndex maps each name to that position and must be
    // rebuilt when a section is removed.
    return it == m_sectionIndex.end() ? nullptr : &m_sections[it->second];
}

const KuIniReader::Section* KuIniReader::findSection(const std::string& name) const
{
    const auto it = m_sectionIndex.find(name);
    return it == m_sectionIndex.end() ? nullptr : &m_sections[it->second];
}

const KuIniReader::Entry* KuIniReader::findEntry(const std::string& section,
                                                 const std::string& key) const
{
    const Section* s = findSection(section);
    if (!s)
        return nullptr;
    const auto it = s->entryIndex.find(key);
    return it == s->entryIndex.end() ? nullptr : &s->entries[it->second];
}

void KuIniReader::rebuildSectionIndex()
{
    m_sectionIndex.clear();
    for (size_t i = 0; i < m_sections.size(); ++i)
        m_sectionIndex.emplace(m_sections[i].name, i);
}

bool KuIniReader::hasSection(const std::string& section) const
{
    return findSection(section) != nullptr;
}

bool KuIniReader::hasEntry(const std::string& section, const std::string& key) const
{
    return findEntry(section, key) != nullptr;
}

// ---- Reading ----------------------------------------------------------------------------------

bool KuIniReader::readSectionEntryValue(const std::string& section, const std::string& key,
                                        std::string& value) const
{
    const Entry* entry = findEntry(section, key);
    // False both for a missing entry and for an entry with an empty value.
    return entry && lineValue(*entry->line, value);
}

bool KuIniReader::checkReadable() const
{
    if (m_mode != MODE_WRITE_ONLY)
        return true;
    if (m_exceptions)
        throw KxIniFileWriteOnly(m_path);
    return false;
}

// The value is the raw text of the line, with quotes and inner blanks kept; a missing or empty
// value yields the default and false.
template <>
bool KuIniReader::readValueDef<std::string>(const std::string& section, const std::string& key,
                                            std::string& value, const std::string& defaultValue)
{
    if (!checkReadable())
        return false;
    std::string text;
    if (!readSectionEntryValue(section, key, text)) {
        value = defaultValue;
        return false;
    }
    value = std::move(text);
    return true;
}

template <>
bool KuIniReader::readValueDef<bool>(const std::string& section, const std::string& key,
                                     bool& value, const bool& defaultValue)
{
    if (!checkReadable())
        return false;
    std::string text;
    if (!readSectionEntryValue(section, key, text)) {
        value = defaultValue;
        return false;
    }
    // The first stream reads 0 or 1, and any other number fails; the word stream reads true or
    // false. A fresh stream is used because the failed one stays failed. A prefix suffices: "1x"
    // reads as true.
    bool parsed = false;
    {
        std::istringstream number(text);
        if (number >> parsed) {
            value = parsed;
            return true;
        }
    }
    std::istringstream word(text);
    if (word >> std::boolalpha >> parsed) {
        value = parsed;
        return true;
    }
    // When neither form reads, value keeps what it held.
    if (m_exceptions)
        throw KxIniSyntaxError(std::string(kBoolSignature) + " failed!!!");
    return false;
}

template <>
bool KuIniReader::readValueDef<int>(const std::string& section, const std::string& key,
                                    int& value, const int& defaultValue)
{
    if (!checkReadable())
        return false;
    std::string text;
    int64_t parsed = 0;
    if (!readSectionEntryValue(section, key, text)) {
        value = defaultValue;
        return false;
    }
    // Inner blanks are removed and only a leading number is read: "1 000" gives 1000 and "12ms"
    // gives 12; values outside int's range fail.
    if (!parseDecimalPrefix(withoutBlanks(text), true, uint64_t(std::numeric_limits<int>::max()),
                            uint64_t(std::numeric_limits<int>::max()) + 1, parsed)) {
        value = defaultValue;
        if (m_exceptions)
            throw KxIniSyntaxError(std::string(kIntSignature) + " failed!");
        return false;
    }
    value = int(parsed);
    return true;
}

template <>
bool KuIniReader::readValueDef<unsigned long>(const std::string& section,
                                              const std::string& key, unsigned long& value,
                                              const unsigned long& defaultValue)
{
    if (!checkReadable())
        return false;
    std::string text;
    int64_t parsed = 0;
    if (!readSectionEntryValue(section, key, text)) {
        value = defaultValue;
        return false;
    }
    // The system's unsigned long values are 32-bit quantities.
    if (!parseDecimalPrefix(withoutBlanks(text), false, 0xFFFFFFFFu, 0, parsed)) {
        value = defaultValue;
        if (m_exceptions)
            throw KxIniSyntaxError(std::string(kULongSignature) + " failed!");
        return false;
    }
    // Reached for text such as "+7" or "7 s", which give 7; "-7" and values above 0xFFFFFFFF take
    // the failure path with the default.
    value = static_cast<unsigned long>(parsed);
    return true;
}

template <>
bool KuIniReader::readValueDef<KuDataBuffer<unsigned char>>(
    const std::string& section, const std::string& key, KuDataBuffer<unsigned char>& value,
    const KuDataBuffer<unsigned char>& defaultValue)
{
    if (!checkReadable())
        return false;
    std::string text;
    if (!readSectionEntryValue(section, key, text)) {
        value = defaultValue;
        return false;
    }
    // Blanks are removed before the buffer's stream form is parsed, so a stored value may be
    // spaced for reading.
    std::istringstream is(withoutBlanks(text));
    KuDataBuffer<unsigned char> parsed;
    if (!(is >> parsed)) {
        value = defaultValue;
        if (m_exceptions)
            throw KxIniSyntaxError(std::string(kBufferSignature) + " failed!");
        return false;
    }
    value = parsed;
    return true;
}

// ---- Writing ----------------------------------------------------------------------------------

bool KuIniReader::failReadOnly() const
{
    if (m_exceptions)
        throw KxIniFileReadOnly(m_path);
    return false;
}

bool KuIniReader::refuseWrite(const std::string& text) const
{
    if (m_exceptions)
        throw KxIniSyntaxError(text);
    logError(text);
    return false;
}

bool KuIniReader::writeValue(const std::string& section, const std::string& key,
                             const std::string& value)
{
    if (m_mode == MODE_READ_ONLY)
        return failReadOnly();
    const std::string where = placeText(section, key);
    // A "]" would end the header early and a line break would split it, so the name would not read
    // back.
    for (const char c : section)
        if (c == ']' || isLineBreakOrZero(c))
            return refuseWrite("KuIniReader::writeValue section name not writable" + where);
    // The key must read back unchanged: parse trims blanks around it, takes a leading "[" as a
    // header and a comment character as a comment, and ends the key at the first "=".
    bool keyOk = !key.empty() && !isBlank(key.front()) && !isBlank(key.back()) &&
                 key.front() != '[' && !isComment(key.front());
    for (const char c : key)
        keyOk = keyOk && c != '=' && !isLineBreakOrZero(c);
    if (!keyOk)
        return refuseWrite("KuIniReader::writeValue key not writable" + where);
    for (const char c : value)
        if (isLineBreakOrZero(c))
            return refuseWrite("KuIniReader::writeValue value holds a line break or zero byte" +
                               where);

    // A rewritten entry always takes the form "key = value", dropping any trailing comment the old
    // line had.
    std::string line = key + " = " + value;
    Section* s = findSection(section);
    if (!s) {
        // A new section goes to the end of the file, after a blank line when other sections exist,
        // and its header serves as its last line.
        if (!m_sections.empty())
            m_lines.emplace_back();
        m_lines.push_back("[" + section + "]");
        const LineIterator header = std::prev(m_lines.end());
        m_sectionIndex.emplace(section, m_sections.size());
        m_sections.push_back(Section{section, header, header, {}, {}});
        s = &m_sections.back();
    }
    const auto found = s->entryIndex.find(key);
    if (found != s->entryIndex.end()) {
        *s->entries[found->second].line = std::move(line);
    } else {
        // Inserted right after the section's last entry, so entries stay together ahead of
        // trailing comments: with "[a]", "x = 1", ";c", a new y goes between "x = 1" and ";c".
        const LineIterator inserted = m_lines.insert(std::next(s->last), std::move(line));
        s->entryIndex.emplace(key, s->entries.size());
        s->entries.push_back(Entry{key, inserted});
        s->last = inserted;
    }
    m_modified = true;
    return true;
}

bool KuIniReader::writeValue(const std::string& section, const std::string& key,
                             const KuDataBuffer<unsigned char>& value)
{
    // The buffer's stream form, which the buffer reader parses back with its stream operator.
    std::ostringstream text;
    text << value;
    return writeValue(section, key, text.str());
}

bool KuIniReader::writeEntryComment(const std::string& section, const std::string& key,
                                    const std::string& text)
{
    if (m_mode == MODE_READ_ONLY)
        return failReadOnly();
    // Comments attach to existing entries only; a missing entry throws or returns false.
    const Entry* entry = findEntry(section, key);
    if (!entry) {
        if (m_exceptions)
            throw KxIniSectionOrEntryNotFound(section, key);
        return false;
    }
    for (const char c : text)
        if (isLineBreakOrZero(c))
            return refuseWrite(
                "KuIniReader::writeEntryComment text holds a line break or zero byte" +
                placeText(section, key));
    const LineIterator line = entry->line;
    const bool hasAbove = line != m_lines.begin();
    const LineIterator above = hasAbove ? std::prev(line) : line;
    // Any pure comment line directly above the entry is taken as its description and replaced, or
    // erased when text is empty; with no such line, an empty text changes nothing and still
    // returns true.
    if (hasAbove && isDescriptionLine(*above)) {
        if (text.empty())
            m_lines.erase(above);
        else
            *above = ";" + text;
        m_modified = true;
    } else if (!text.empty()) {
        // Example: for "[a]", "x = 1" and the text "port", the lines become "[a]", ";port", "x =
        // 1".
        m_lines.insert(line, ";" + text);
        m_modified = true;
    }
    return true;
}

bool KuIniReader::deleteSection(const std::string& section)
{
    // Only a read-write reader may delete; write-only is refused with the read-only error.
    if (m_mode != MODE_READ_WRITE)
        return failReadOnly();
    const auto found = m_sectionIndex.find(section);
    if (found == m_sectionIndex.end()) {
        if (m_exceptions)
            throw KxIniSectionOrEntryNotFound(section, std::string());
        return false;
    }
    const size_t index = found->second;
    // The range starts right after the previous section's last entry, so comments and blank lines
    // before this header go with it; for the first section it starts at the file's beginning.
    const LineIterator begin =
        index == 0 ? m_lines.begin() : std::next(m_sections[index - 1].last);
    LineIterator end = std::next(m_sections[index].last);
    // Blank lines after the last entry go too, but a comment line there stops the range and stays.
    while (end != m_lines.end() && end->empty())
        ++end;
    m_lines.erase(begin, end);
    m_sections.erase(m_sections.begin() + std::ptrdiff_t(index));
    rebuildSectionIndex();
    m_modified = true;
    return true;
}

// ---- Property sets ----------------------------------------------------------------------------

bool KuIniReader::readProperties(const std::string& section, KuPropertyInterface& properties,
                                 bool useDefaults)
{
    if (!checkReadable())
        return false;
    bool result = true;
    try {
        for (uint32_t index = 0; result && index < properties.getPropertyCount(); ++index) {
            const KuPropertyReference property =
                properties.getPropertyReference(properties.getPropertyId(index));
            if (!property.isWritable())
                continue;
            std::string text;
            // A missing or empty entry leaves the property as it is unless useDefaults resets it.
            if (!readValueDef<std::string>(section, property.getName(), text, std::string())) {
                if (useDefaults)
                    property.resetToDefault();
                continue;
            }
            std::istringstream stream(text);
            try {
                // Parse errors of type KxBase are handled per property; any other exception
                // reaches the outer handler.
                stream >> property;
            } catch (const KxBase& error) {
                if (useDefaults) {
                    kuLogW.printf("KuIniReader: %s, using default value %s", error.what(),
                                  property.printValue(property.getDefault<KuVariant>()).c_str());
                    property.resetToDefault();
                } else if (m_exceptions) {
                    throw;
                } else {
                    result = false;
                }
            }
        }
    } catch (...) {
        if (m_exceptions)
            throw;
        result = false;
    }
    return result;
}

bool KuIniReader::writeProperties(const std::string& section, KuPropertyInterface& properties,
                                  bool replaceSection, bool withDescriptions)
{
    // Every property is attempted: a write-only reader regenerates the file from what it is
    // given, and one refused value must not drop the settings after it.
    std::exception_ptr firstFailure;
    bool result = true;
    // Every step runs through attempt, which records false results and keeps only the first
    // exception, to be rethrown at the end.
    auto attempt = [&](auto&& write) {
        try {
            if (!write())
                result = false;
        } catch (...) {
            result = false;
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    };
    // Deleting the old section first drops entries of properties that no longer exist; in a
    // write-only reader the delete fails and the values are written into the existing section.
    if (replaceSection && hasSection(section))
        attempt([&] { return deleteSection(section); });
    uint32_t count = 0;
    attempt([&] {
        count = properties.getPropertyCount();
        return true;
    });
    for (uint32_t index = 0; index < count; ++index) {
        attempt([&] {
            const KuConstPropertyReference property =
                properties.getConstPropertyReference(properties.getPropertyId(index));
            if (!property.isWritable())
                return true;
            const std::string name = property.getName();
            if (!writeValue(section, name, property.printValue()))
                return false;
            if (!withDescriptions)
                return true;
            // Line breaks and zero bytes become spaces, since writeEntryComment refuses text that
            // holds them.
            std::string description = property.getDescription();
            for (char& c : description)
                if (c == '\n' || c == '\r' || c == '\0')
                    c = ' ';
            return writeEntryComment(section, name, description);
        });
    }
    if (firstFailure && m_exceptions)
        std::rethrow_exception(firstFailure);
    return result;
}

bool KuIniReader::save()
{
    // A read-only reader never writes, and an unchanged one has nothing to write.
    if (!m_modified || m_mode == MODE_READ_ONLY)
        return true;
    // Saving is blocked when the file could not be read whole or is not writable, so its contents
    // are never replaced by a partial copy.
    if (m_saveBlocked)
        return false;
    std::string text;
    for (const std::string& line : m_lines) {
        text += line;
        text += '\n';
    }
    try {
        // Each line's "\n" becomes "\r\n" here, and through kuWriteFile a native file is replaced
        // whole, so a failed save leaves the old file.
        kuWriteTextFile(m_path, text, true);
    } catch (const std::exception& e) {
        if (m_exceptions)
            throw;
        logError(std::string("KuIniReader::save failed: ") + e.what());
        return false;
    }
    // Cleared only after success, so the destructor tries again after a failed save.
    m_modified = false;
    return true;
}
