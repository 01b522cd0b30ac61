#pragma once
// The registry stand-in: one text file per root.
//
//   HKEY_CURRENT_USER   hkcu.reg in $ZELBART_REGISTRY_DIR, else ${XDG_CONFIG_HOME:-~/.config}/zelbart
//   HKEY_LOCAL_MACHINE  hklm.reg in $ZELBART_REGISTRY_DIR, else /etc/zelbart
//
// File format (UTF-8, lines end with LF; a CR before the LF is dropped on reading):
//   ; comment                       lines starting with ';' or '#', and blank lines, are ignored
//   [Software\Zelbart\Paths]        a key path; every entry below belongs to it
//   Name = dword:0x00000001         REG_DWORD, hexadecimal, at most 8 digits
//   Name = sz:"text"                REG_SZ
//   Name = expand_sz:"%TEMP%\x"     REG_EXPAND_SZ
// Strings are in double quotes with the escapes \\ \" \n \r \t and \xHH. Key paths and value names
// compare case-insensitively (ASCII) and keep the case they were written with. Blanks around names
// and values are tab and space. A file is always rewritten whole, through a temporary file in the same
// folder and a rename, so a reader sees the old or the new file and never a part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

class Registry
{
public:
    // The Windows type numbers.
    enum class eType : uint32_t { SZ = 1, EXPAND_SZ = 2, DWORD = 4 };

    struct tValue
    {
        eType type = eType::SZ;
        uint32_t dword = 0;   // DWORD
        std::string text;     // SZ, EXPAND_SZ

        static tValue makeDword(uint32_t v) { return {eType::DWORD, v, {}}; }
        static tValue makeString(std::string s) { return {eType::SZ, 0, std::move(s)}; }
        static tValue makeExpandString(std::string s) { return {eType::EXPAND_SZ, 0, std::move(s)}; }
        friend bool operator==(const tValue&, const tValue&) = default;
    };

    // Throws std::runtime_error "Registry::parse line N: ..." for a line it cannot read.
    static Registry parse(std::string_view text);
    std::string serialize() const;

    // Files above this size are refused: no registry of this program comes near it.
    static constexpr size_t kMaxFileSize = 16u << 20;

    // A missing file is an empty registry; an unreadable, malformed or larger than kMaxFileSize
    // one throws std::runtime_error ("Registry::load file too large \"path\"").
    static Registry load(const std::string& path);
    // Writes the whole file atomically (temporary file "<path>.tmp-<pid>-<n>", fsync, rename,
    // fsync of the folder), creating its folder. Temporary files of the same registry file left by
    // processes that no longer run are removed first. Throws std::runtime_error on failure; the
    // old file then stays as it was.
    void save(const std::string& path, unsigned mode = 0600) const;

    // Hashed by the upper-case key path and value name.
    const tValue* find(std::string_view key, std::string_view name) const;
    // Throws std::invalid_argument for a key or name the file format cannot hold.
    void set(std::string_view key, std::string_view name, tValue value);
    bool remove(std::string_view key, std::string_view name);
    bool empty() const { return m_keys.empty(); }

private:
    struct tEntry
    {
        std::string name;
        tValue value;
    };
    struct tKey
    {
        std::string path;
        std::vector<tEntry> entries;             // in file order
        std::unordered_map<std::string, size_t> index; // upper-case name -> entry
    };
    tKey* findKey(std::string_view path);
    const tKey* findKey(std::string_view path) const;
    tKey& addKey(std::string_view path);
    static void setEntry(tKey& key, std::string_view name, tValue value);

    std::vector<tKey> m_keys;                          // in file order
    std::unordered_map<std::string, size_t> m_keyIndex; // upper-case path -> key
};

// The file of a root (see above); nullopt when the per-user location cannot be determined.
std::optional<std::string> registryFilePath(RegistryRoot root);

// Why the root's file, which is there, holds no values for a reader: it cannot be opened or read,
// or it is no registry file ("the settings file <path> cannot be read: <reason>"); nullopt when it
// reads or is missing. A writer leaves such a file as it is (its load fails before it saves).
std::optional<std::string> registryFileProblem(RegistryRoot root);

// Reads one value; nullopt when the file, key or value is missing or the file cannot be read.
// The parsed file is kept per path and read again only when the file changed (another inode,
// size, modification or change time).
std::optional<Registry::tValue> queryRegistryValue(RegistryRoot root, std::string_view key,
                                                   std::string_view name);
// Read-modify-write of the root's file, serialised within the process and, by an advisory lock
// (flock) on "<file>.lock" beside it, between processes. Throw std::runtime_error.
void setRegistryValue(RegistryRoot root, std::string_view key, std::string_view name,
                      const Registry::tValue& value);
bool deleteRegistryValue(RegistryRoot root, std::string_view key, std::string_view name);

} // namespace platform
