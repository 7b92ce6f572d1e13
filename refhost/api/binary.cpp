// Reads what the loader sees of an ELF shared library, checking every offset against the file
// so that a truncated or hostile file is a load error and never a read out of bounds.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "refhost/api/host.h"

namespace refhost {
namespace {

// Holds the whole file in memory and is the one way read_binary reaches its bytes. Offsets and
// sizes come from the file itself, so read and string_at compare them with bytes_.size() before
// touching memory.
class elf_file {
  public:
    elf_file(std::filesystem::path path, std::vector<char> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    template <class T>
    T read(std::uint64_t offset) const {
        // The offset is compared first so that the subtraction cannot wrap, as offset + sizeof(T)
        // could. With 100 bytes and a 64-byte header at offset 60, 40 bytes are left and the read
        // fails.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) fail("truncated");
        T value;
        // Copied, as the offset need not be aligned for T.
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    std::string string_at(const Elf64_Shdr& table, std::uint64_t index) const {
        if (index >= table.sh_size) fail("string index outside its table");
        const std::uint64_t start = table.sh_offset + index;
        const std::uint64_t end = table.sh_offset + table.sh_size;
        // A sum that wraps leaves end below start, or both small and still inside the file. Past
        // this test, end - start is the part of the table from index on.
        if (end > bytes_.size() || start > end) fail("string table outside the file");
        const char* first = bytes_.data() + start;
        // The search stops at the table's end, so a name cannot run on into whatever follows it.
        const void* nul = std::memchr(first, '\0', end - start);
        if (nul == nullptr) fail("unterminated string");
        return std::string(first, static_cast<const char*>(nul));
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw load_error(path_.string() + ": not a usable ELF shared library (" + why + ")");
    }

    std::size_t size() const { return bytes_.size(); }

  private:
    std::filesystem::path path_;
    std::vector<char> bytes_;
};

}  // namespace

binary_info read_binary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw load_error(path.string() + ": cannot be opened");
    const elf_file elf(path, std::vector<char>(std::istreambuf_iterator<char>(in), {}));

    const auto header = elf.read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) elf.fail("no ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS64) elf.fail("not 64-bit");
    if (header.e_shentsize != sizeof(Elf64_Shdr)) elf.fail("unexpected section header size");

    std::vector<Elf64_Shdr> sections;
    // The vector grows one header at a time, so a count larger than the file can hold fails at the
    // first header past the end, with no storage set aside for it.
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        sections.push_back(elf.read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    auto linked = [&](const Elf64_Shdr& s) -> const Elf64_Shdr& {
        if (s.sh_link >= sections.size()) elf.fail("section link out of range");
        return sections[s.sh_link];
    };

    binary_info info;
    // A name table index out of range leaves info.sections empty and is no error; exports and
    // needed libraries are still read.
    if (header.e_shstrndx < sections.size()) {
        for (const auto& s : sections) {
            info.sections.push_back(elf.string_at(sections[header.e_shstrndx], s.sh_name));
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
                // Undefined symbols are imports, and local ones are not visible to other modules,
                // so neither counts as an export.
                if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
                    info.exports.push_back(elf.string_at(names, sym.st_name));
                }
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            const auto& names = linked(s);
            for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size;
                 off += sizeof(Elf64_Dyn)) {
                const auto entry = elf.read<Elf64_Dyn>(s.sh_offset + off);
                // DT_NULL ends the array even where the section has room for more entries.
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED) {
                    info.needed.push_back(elf.string_at(names, entry.d_un.d_val));
                }
            }
        }
    }
    return info;
}

}  // namespace refhost
