// Reads what the loader sees of a shared library, ELF or PE, checking every offset against the
// file so that a truncated or hostile file is a load error and never a read out of bounds.
#ifndef _WIN32
#include <elf.h>
#define KOV_HAVE_ELF 1
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "refhost/host/host.h"

namespace refhost {
namespace {

// The bytes of an ELF or a PE file, every read checked against the file's end.
class binary_bytes {
  public:
    binary_bytes(std::filesystem::path path, std::vector<char> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    template <class T>
    T read(std::uint64_t offset) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) fail("truncated");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // A string of a string table at `table`, `table_size` bytes long.
    std::string string_at(std::uint64_t table, std::uint64_t table_size,
                          std::uint64_t index) const {
        if (index >= table_size) fail("string index outside its table");
        const std::uint64_t start = table + index;
        const std::uint64_t end = table + table_size;
        if (end > bytes_.size() || start > end) fail("string table outside the file");
        const char* first = bytes_.data() + start;
        const void* nul = std::memchr(first, '\0', end - start);
        if (nul == nullptr) fail("unterminated string");
        return std::string(first, static_cast<const char*>(nul));
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw load_error(path_.string() + ": not a usable shared library (" + why + ")");
    }

    // A NUL-terminated string at a file offset, at most `limit` long.
    std::string c_string(std::uint64_t offset, std::size_t limit = 4096) const {
        if (offset >= bytes_.size()) fail("string outside the file");
        const char* first = bytes_.data() + offset;
        const std::size_t room = std::min<std::size_t>(limit, bytes_.size() - offset);
        const void* nul = std::memchr(first, '\0', room);
        if (nul == nullptr) fail("unterminated string");
        return std::string(first, static_cast<const char*>(nul));
    }

    std::size_t size() const { return bytes_.size(); }

  private:
    std::filesystem::path path_;
    std::vector<char> bytes_;
};

// PE: the export table's names, the import descriptors' DLL names, and the section names.
binary_info read_pe(const binary_bytes& pe) {
    const auto lfanew = pe.read<std::uint32_t>(0x3c);
    if (pe.read<std::uint32_t>(lfanew) != 0x00004550) pe.fail("no PE signature");
    const std::uint64_t coff = lfanew + 4;
    const auto section_count = pe.read<std::uint16_t>(coff + 2);
    const auto optional_size = pe.read<std::uint16_t>(coff + 16);
    const std::uint64_t optional = coff + 20;
    if (pe.read<std::uint16_t>(optional) != 0x20b) pe.fail("not PE32+ (64-bit)");
    struct section {
        std::string name;
        std::uint32_t rva, size, file;
    };
    std::vector<section> sections;
    const std::uint64_t table = optional + optional_size;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t at = table + 40 * i;
        char name[9] = {};
        for (int k = 0; k < 8; ++k) name[k] = pe.read<char>(at + k);
        sections.push_back({name, pe.read<std::uint32_t>(at + 12), pe.read<std::uint32_t>(at + 8),
                            pe.read<std::uint32_t>(at + 20)});
    }
    auto file_offset = [&](std::uint32_t rva) -> std::uint64_t {
        for (const auto& s : sections) {
            if (rva >= s.rva && rva - s.rva < s.size) return std::uint64_t{s.file} + (rva - s.rva);
        }
        pe.fail("address outside every section");
    };
    binary_info info;
    for (const auto& s : sections) info.sections.push_back(s.name);
    const std::uint64_t directories = optional + 112;
    const auto directory_count = pe.read<std::uint32_t>(optional + 108);
    if (directory_count >= 1) {
        const auto rva = pe.read<std::uint32_t>(directories);
        if (rva != 0) {
            const std::uint64_t dir = file_offset(rva);
            const auto names = pe.read<std::uint32_t>(dir + 24);
            const auto name_table = file_offset(pe.read<std::uint32_t>(dir + 32));
            if (names > 1u << 20) pe.fail("implausible export count");
            for (std::uint64_t i = 0; i < names; ++i) {
                info.exports.push_back(
                    pe.c_string(file_offset(pe.read<std::uint32_t>(name_table + 4 * i))));
            }
        }
    }
    if (directory_count >= 2) {
        const auto rva = pe.read<std::uint32_t>(directories + 8);
        if (rva != 0) {
            for (std::uint64_t d = file_offset(rva);; d += 20) {
                const auto name = pe.read<std::uint32_t>(d + 12);
                if (name == 0) break;
                info.needed.push_back(pe.c_string(file_offset(name)));
                if (info.needed.size() > 4096) pe.fail("implausible import count");
            }
        }
    }
    return info;
}

}  // namespace

binary_info read_binary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw load_error(path.string() + ": cannot be opened");
    const binary_bytes elf(path, std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    if (elf.size() >= 2 && elf.read<char>(0) == 'M' && elf.read<char>(1) == 'Z')
        return read_pe(elf);
#ifndef KOV_HAVE_ELF
    elf.fail("neither PE nor ELF");
#else

    const auto header = elf.read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) elf.fail("no ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS64) elf.fail("not 64-bit");
    if (header.e_shentsize != sizeof(Elf64_Shdr)) elf.fail("unexpected section header size");

    std::vector<Elf64_Shdr> sections;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        sections.push_back(elf.read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    auto linked = [&](const Elf64_Shdr& s) -> const Elf64_Shdr& {
        if (s.sh_link >= sections.size()) elf.fail("section link out of range");
        return sections[s.sh_link];
    };

    binary_info info;
    if (header.e_shstrndx < sections.size()) {
        for (const auto& s : sections) {
            info.sections.push_back(elf.string_at(sections[header.e_shstrndx].sh_offset,
                                                  sections[header.e_shstrndx].sh_size, s.sh_name));
        }
    }
    for (const auto& s : sections) {
        if (s.sh_type == SHT_DYNSYM) {
            const auto& names = linked(s);
            // Entry 0 is the reserved null symbol.
            for (std::uint64_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
                 off += sizeof(Elf64_Sym)) {
                const auto sym = elf.read<Elf64_Sym>(s.sh_offset + off);
                const int bind = ELF64_ST_BIND(sym.st_info);
                if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
                    info.exports.push_back(
                        elf.string_at(names.sh_offset, names.sh_size, sym.st_name));
                }
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            const auto& names = linked(s);
            for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size;
                 off += sizeof(Elf64_Dyn)) {
                const auto entry = elf.read<Elf64_Dyn>(s.sh_offset + off);
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED) {
                    info.needed.push_back(
                        elf.string_at(names.sh_offset, names.sh_size, entry.d_un.d_val));
                } else if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) {
                    // Entries split at every colon: an empty one is the working folder.
                    const std::string list =
                        elf.string_at(names.sh_offset, names.sh_size, entry.d_un.d_val);
                    std::size_t from = 0;
                    for (std::size_t colon; (colon = list.find(':', from)) != std::string::npos;
                         from = colon + 1) {
                        info.runpath.push_back(list.substr(from, colon - from));
                    }
                    info.runpath.push_back(list.substr(from));
                }
            }
        }
    }
    return info;
#endif
}

}  // namespace refhost
