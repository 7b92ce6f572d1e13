// Reads what the loader sees of a shared library, ELF or PE, checking every offset against the
// file so that a truncated or hostile file is a load error and never a read out of bounds.
#ifndef _WIN32
#include <elf.h>
// Turns a shared library's file into a binary_info: its exports, the libraries it needs, its
// sections, ELF run paths, and the code that runs at load or unload. read_binary holds the whole
// file in a binary_bytes and hands it to read_pe or read_elf by its first two bytes. Each of these
// reads the headers itself, then uses an image object to translate addresses and name functions.
// The image's symbols, and for ELF its relocations, must be read before its lists, which look
// names and addresses up in them. The ELF half is compiled only where this macro is defined, as it
// needs elf.h.
#define KOV_HAVE_ELF 1
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "refhost/error.h"
#include "refhost/host/binary.h"

namespace refhost {
namespace {

// The bytes of an ELF or a PE file, every read checked against the file's end.
class binary_bytes {
  public:
    binary_bytes(std::filesystem::path path, std::vector<char> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    // Copies the bytes into a T, so the offset need not be aligned for it; T must be trivially
    // copyable, and its numbers are taken in the host's byte order.
    template <class T>
    T read(std::uint64_t offset) const {
        // The first test keeps the subtraction from wrapping below zero. In a 100-byte file a
        // 4-byte read at 96 passes and one at 97 fails, with 3 bytes left.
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
        // With the index inside the table, start can pass end only when a sum wraps round 64 bits.
        if (end > bytes_.size() || start > end) fail("string table outside the file");
        const char* first = bytes_.data() + start;
        // The search stops at the table's end, so a string cannot run on into the bytes that
        // follow the table.
        const void* nul = std::memchr(first, '\0', end - start);
        if (nul == nullptr) fail("unterminated string");
        return std::string(first, static_cast<const char*>(nul));
    }

    // Being noreturn, it can end a function that returns a value, as offset_of does when no
    // section matches.
    [[noreturn]] void fail(const std::string& why) const {
        throw load_error(path_.string() + ": not a usable shared library (" + why + ")");
    }

    // A NUL-terminated string at a file offset, at most `limit` long.
    std::string c_string(std::uint64_t offset, std::size_t limit = 4096) const {
        if (offset >= bytes_.size()) fail("string outside the file");
        const char* first = bytes_.data() + offset;
        // The terminator must lie within the limit too: with 4096, the longest string accepted has
        // 4095 characters.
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

// One section header: where the section lies relative to the image base, its size there, and where
// its data starts in the file.
struct pe_section {
    std::string name;
    std::uint32_t rva, size, file;
};

// A PE file's addresses relative to its image base, its sections and, unless it is stripped,
// its COFF symbols by name and by address.
struct pe_image {
    // The image only refers to the bytes and the sections, so both must outlive it.
    const binary_bytes& pe;
    const std::vector<pe_section>& sections;
    std::uint64_t base;
    // The first map finds a list by its symbol's name, the second names the function at an
    // address. Both stay empty for a stripped file.
    std::map<std::string, std::uint64_t> symbols;
    std::map<std::uint64_t, std::string> functions;

    // Turns an address into a file offset. With a section at 0x1000, 0x500 bytes long and stored
    // at 0x400, address 0x1010 gives 0x410.
    std::uint64_t offset_of(std::uint64_t rva) const {
        for (const auto& s : sections) {
            if (rva >= s.rva && rva - s.rva < s.size) return std::uint64_t{s.file} + (rva - s.rva);
        }
        pe.fail("address outside every section");
    }
    // An address in no section gives an empty name instead of an error, since it is only reported,
    // not read through.
    std::string section_at(std::uint64_t rva) const {
        for (const auto& s : sections) {
            if (rva >= s.rva && rva - s.rva < s.size) return s.name;
        }
        return "";
    }
    load_time_code code(const std::string& list, std::uint64_t rva) const {
        const auto f = functions.find(rva);
        return {list, section_at(rva), f == functions.end() ? "" : f->second, rva};
    }

    // Fills both symbol maps from the COFF table. The 4 added to lfanew steps over the PE
    // signature to the COFF header, whose fields at 8 and 12 are the table's file offset and its
    // number of records.
    void read_symbols(std::uint64_t lfanew, binary_info& info) {
        const auto table = pe.read<std::uint32_t>(lfanew + 4 + 8);
        const auto count = pe.read<std::uint32_t>(lfanew + 4 + 12);
        if (table == 0 || count == 0) return;
        if (count > 1u << 24) pe.fail("implausible symbol count");
        info.symbol_table = true;
        // The string table follows the last 18-byte record: a table at 1000 with 10 records puts
        // the strings at 1180.
        const std::uint64_t strings = table + 18ull * count;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = table + 18 * i;
            std::string name;
            // Four zero bytes mean that the name is in the string table, at the offset in the next
            // four; otherwise the name itself fills up to eight bytes here.
            if (pe.read<std::uint32_t>(at) == 0) {
                name = pe.c_string(strings + pe.read<std::uint32_t>(at + 4));
            } else {
                // The ninth byte stays 0 and ends a name that fills all eight.
                char inline_name[9] = {};
                for (int k = 0; k < 8; ++k) inline_name[k] = pe.read<char>(at + k);
                name = inline_name;
            }
            const auto value = pe.read<std::uint32_t>(at + 8);
            const auto section = pe.read<std::int16_t>(at + 12);
            const auto aux = pe.read<std::uint8_t>(at + 17);
            // Section numbers count from 1; 0 and negative ones mark symbols that are undefined,
            // absolute or for debugging, which have no address in a section.
            if (section >= 1 && static_cast<std::size_t>(section) <= sections.size()) {
                const std::uint64_t rva = sections[section - 1].rva + std::uint64_t{value};
                // emplace keeps the first symbol of a name, and below the first function at an
                // address; later duplicates change nothing.
                symbols.emplace(name, rva);
                if (pe.read<std::uint16_t>(at + 14) == 0x20) functions.emplace(rva, name);
            }
            // Auxiliary records take up places in the table and count towards its total, so they
            // are stepped over lest they be read as symbols.
            i += aux;
        }
    }

    // Addresses from `rva` on until a 0; the -1 that opens a constructor list is none.
    void read_list(binary_info& info, const std::string& list, std::uint64_t rva) const {
        // Only the start of the list is translated; the entries after it are read from the
        // following bytes of the file.
        for (std::uint64_t at = offset_of(rva), n = 0;; at += 8, ++n) {
            // Bounds a list whose closing 0 is missing.
            if (n > 1u << 16) pe.fail("implausible initialiser count");
            const auto va = pe.read<std::uint64_t>(at);
            if (va == 0) break;
            // Entries hold full virtual addresses, so the image base is taken off to get the
            // relative address that code looks up. An entry of all ones is passed over without
            // ending the list.
            if (va != ~std::uint64_t{0}) info.load_time.push_back(code(list, va - base));
        }
    }
};

// PE: the export table's names, the import descriptors' DLL names, the section names, and the
// code the loader runs (the entry point, TLS callbacks) or start files would.
binary_info read_pe(const binary_bytes& pe) {
    // The DOS header keeps the offset of the PE signature at 0x3c.
    const auto lfanew = pe.read<std::uint32_t>(0x3c);
    if (pe.read<std::uint32_t>(lfanew) != 0x00004550) pe.fail("no PE signature");
    const std::uint64_t coff = lfanew + 4;
    const auto section_count = pe.read<std::uint16_t>(coff + 2);
    const auto optional_size = pe.read<std::uint16_t>(coff + 16);
    const std::uint64_t optional = coff + 20;
    // The fixed offsets into the optional header used below (16, 24, 108 and 112) are read by the
    // PE32+ layout, so another layout must stop here.
    if (pe.read<std::uint16_t>(optional) != 0x20b) pe.fail("not PE32+ (64-bit)");
    std::vector<pe_section> sections;
    // The section table starts where the optional header ends by its stated size, which varies
    // with the number of data directories.
    const std::uint64_t table = optional + optional_size;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t at = table + 40 * i;
        char name[9] = {};
        for (int k = 0; k < 8; ++k) name[k] = pe.read<char>(at + k);
        sections.push_back({name, pe.read<std::uint32_t>(at + 12), pe.read<std::uint32_t>(at + 8),
                            pe.read<std::uint32_t>(at + 20)});
    }
    // The sections are complete by now, as the image translates addresses through them.
    pe_image image{pe, sections, pe.read<std::uint64_t>(optional + 24), {}, {}};
    auto file_offset = [&](std::uint32_t rva) { return image.offset_of(rva); };
    binary_info info;
    for (const auto& s : sections) info.sections.push_back(s.name);
    const std::uint64_t directories = optional + 112;
    const auto directory_count = pe.read<std::uint32_t>(optional + 108);
    // Each data directory takes 8 bytes: exports are number 0, imports 1 and TLS 9. A file may
    // have fewer, so the count is tested before each is read.
    if (directory_count >= 1) {
        const auto rva = pe.read<std::uint32_t>(directories);
        if (rva != 0) {
            const std::uint64_t dir = file_offset(rva);
            // The number of names, not of functions: an export that has only an ordinal is not
            // listed.
            const auto names = pe.read<std::uint32_t>(dir + 24);
            const auto name_table = file_offset(pe.read<std::uint32_t>(dir + 32));
            if (names > 1u << 20) pe.fail("implausible export count");
            // Two steps for each name: the table holds 4-byte relative addresses, and each of
            // those leads to the string.
            for (std::uint64_t i = 0; i < names; ++i) {
                info.exports.push_back(
                    pe.c_string(file_offset(pe.read<std::uint32_t>(name_table + 4 * i))));
            }
        }
    }
    if (directory_count >= 2) {
        const auto rva = pe.read<std::uint32_t>(directories + 8);
        if (rva != 0) {
            // Import descriptors are 20 bytes each, and one without a DLL name ends them.
            for (std::uint64_t d = file_offset(rva);; d += 20) {
                const auto name = pe.read<std::uint32_t>(d + 12);
                if (name == 0) break;
                info.needed.push_back(pe.c_string(file_offset(name)));
                if (info.needed.size() > 4096) pe.fail("implausible import count");
            }
        }
    }
    // Must come before the entry point, the TLS callbacks and the constructor lists, which take
    // function names or their own addresses from the symbols.
    image.read_symbols(lfanew, info);
    // An entry point of 0 means that the library has none.
    if (const auto entry = pe.read<std::uint32_t>(optional + 16); entry != 0) {
        info.load_time.push_back(image.code("entry point", entry));
    }
    if (directory_count >= 10) {
        if (const auto rva = pe.read<std::uint32_t>(directories + 9 * 8); rva != 0) {
            // The TLS directory gives the callback array as a virtual address, not a relative one,
            // hence the subtraction of the base.
            const auto callbacks = pe.read<std::uint64_t>(image.offset_of(rva) + 24);
            if (callbacks != 0) image.read_list(info, "TLS callback", callbacks - image.base);
        }
    }
    // Without start files nothing walks the constructor lists; a constructor in them is still
    // code its author meant to run when the library is loaded.
    for (const auto& [symbol, list] :
         {std::pair{"__CTOR_LIST__", ".ctors"}, std::pair{"__DTOR_LIST__", ".dtors"}}) {
        // The lists are found by symbol alone, so a file without COFF symbols adds none here.
        if (const auto at = image.symbols.find(symbol); at != image.symbols.end()) {
            image.read_list(info, list, at->second);
        }
    }
    return info;
}

#ifdef KOV_HAVE_ELF
// The dynamic entries that name code the loader runs: where each list starts, how long it is.
struct elf_lists {
    // Addresses, with 0 for an entry that is absent; the sizes are in bytes.
    std::uint64_t init = 0, fini = 0;
    std::uint64_t init_array = 0, init_array_size = 0;
    std::uint64_t fini_array = 0, fini_array_size = 0;
    std::uint64_t preinit_array = 0, preinit_array_size = 0;
};

// Addresses are taken from d_val too: it shares its 64 bits with d_ptr in the entry's union.
void read_dynamic_entry(const Elf64_Dyn& entry, elf_lists& lists) {
    const std::uint64_t v = entry.d_un.d_val;
    switch (entry.d_tag) {
        case DT_INIT:
            lists.init = v;
            break;
        case DT_FINI:
            lists.fini = v;
            break;
        case DT_INIT_ARRAY:
            lists.init_array = v;
            break;
        case DT_INIT_ARRAYSZ:
            lists.init_array_size = v;
            break;
        case DT_FINI_ARRAY:
            lists.fini_array = v;
            break;
        case DT_FINI_ARRAYSZ:
            lists.fini_array_size = v;
            break;
        case DT_PREINIT_ARRAY:
            lists.preinit_array = v;
            break;
        case DT_PREINIT_ARRAYSZ:
            lists.preinit_array_size = v;
            break;
        default:
            break;
    }
}

// An ELF file's sections by name, its symbols by address, and its addresses as the loader maps
// them, for the code the loader runs when it loads or unloads the file.
class elf_image {
  public:
    // Keeps references to the bytes, the sections and their names, so all three must outlive the
    // image. The names may be missing altogether, which is why the loops over sections test both
    // sizes.
    elf_image(const binary_bytes& elf, const Elf64_Ehdr& header,
              const std::vector<Elf64_Shdr>& sections, const std::vector<std::string>& names)
        : elf_(elf), sections_(sections), names_(names), machine_(header.e_machine) {
        // The loop below steps by sizeof(Elf64_Phdr), so the file's own entry size must agree;
        // without program headers it does not matter.
        if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr))
            elf.fail("unexpected program header size");
        for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
            const auto ph = elf.read<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
            if (ph.p_type == PT_LOAD) segments_.push_back(ph);
            if (ph.p_type == PT_DYNAMIC) dynamic_ = ph;
        }
    }

    // What the loader reads, from the dynamic segment: the same with section headers or without.
    elf_lists dynamic_lists() const {
        elf_lists lists;
        // Without a dynamic segment all the lists stay 0, and read_lists is left with the .ctors
        // and .dtors sections.
        if (!dynamic_) return lists;
        for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic_->p_filesz;
             off += sizeof(Elf64_Dyn)) {
            const auto entry = elf_.read<Elf64_Dyn>(dynamic_->p_offset + off);
            if (entry.d_tag == DT_NULL) break;
            read_dynamic_entry(entry, lists);
        }
        return lists;
    }

    // Turns an address into a file offset, provided that size bytes from there are in the file.
    // For a segment at 0x2000 with 0x100 bytes stored at 0x1000, 8 bytes at 0x20f8 give 0x10f8,
    // while at 0x20fc only 4 are left and the segment does not match.
    std::uint64_t offset_of(std::uint64_t address, std::uint64_t size) const {
        for (const auto& ph : segments_) {
            if (address >= ph.p_vaddr && address - ph.p_vaddr <= ph.p_filesz &&
                ph.p_filesz - (address - ph.p_vaddr) >= size) {
                return ph.p_offset + (address - ph.p_vaddr);
            }
        }
        elf_.fail("an initialiser list outside the file's loaded segments");
    }

    // Sections that are not loaded are left out, since their address field says nothing about
    // memory.
    std::string section_at(std::uint64_t address) const {
        for (std::size_t i = 0; i < sections_.size() && i < names_.size(); ++i) {
            const auto& s = sections_[i];
            if ((s.sh_flags & SHF_ALLOC) != 0 && address >= s.sh_addr &&
                address - s.sh_addr < s.sh_size)
                return names_[i];
        }
        return "";
    }
    // The section that starts at `address`, of this type; `otherwise` where none does.
    std::string list_name(std::uint64_t address, std::uint32_t type,
                          const std::string& otherwise) const {
        for (std::size_t i = 0; i < sections_.size() && i < names_.size(); ++i) {
            if (sections_[i].sh_type == type && sections_[i].sh_addr == address) return names_[i];
        }
        return otherwise;
    }

    // Function names: the symbol table's first, then the dynamic one's.
    void read_symbols(binary_info& info) {
        // emplace keeps the first name for an address, so the order of the two types decides which
        // table's name wins.
        for (const std::uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
            for (const auto& s : sections_) {
                if (s.sh_type != type || s.sh_link >= sections_.size()) continue;
                if (type == SHT_SYMTAB) info.symbol_table = true;
                const auto& strings = sections_[s.sh_link];
                for (std::uint64_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
                     off += sizeof(Elf64_Sym)) {
                    const auto sym = elf_.read<Elf64_Sym>(s.sh_offset + off);
                    const int kind = ELF64_ST_TYPE(sym.st_info);
                    // Undefined symbols belong to other libraries, and symbols that are not
                    // functions would give data names to code addresses.
                    if (sym.st_shndx == SHN_UNDEF || (kind != STT_FUNC && kind != STT_GNU_IFUNC))
                        continue;
                    functions_.emplace(sym.st_value, elf_.string_at(strings.sh_offset,
                                                                    strings.sh_size, sym.st_name));
                }
            }
        }
    }

    // Where the loader writes an address in place, the address it writes; resolvers run as the
    // relocations are applied are code of the file's own too.
    void read_relocations(binary_info& info) {
        // Relocation numbers have meaning only per machine; for any machine but AArch64 the x86-64
        // number is used.
        const std::uint32_t irelative =
            machine_ == EM_AARCH64 ? R_AARCH64_IRELATIVE : R_X86_64_IRELATIVE;
        for (const auto& s : sections_) {
            if (s.sh_type != SHT_RELA) continue;
            const Elf64_Shdr* symbols =
                s.sh_link != 0 && s.sh_link < sections_.size() ? &sections_[s.sh_link] : nullptr;
            for (std::uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size;
                 off += sizeof(Elf64_Rela)) {
                const auto r = elf_.read<Elf64_Rela>(s.sh_offset + off);
                const auto addend = static_cast<std::uint64_t>(r.r_addend);
                if (ELF64_R_TYPE(r.r_info) == irelative) {
                    // The addend of such a relocation is the address of the resolver that the
                    // loader calls.
                    info.load_time.push_back(code("IRELATIVE relocation", addend));
                    continue;
                }
                const auto index = ELF64_R_SYM(r.r_info);
                if (index == 0) {
                    // Without a symbol the addend alone is the address to be written. The key is
                    // the place written to, which read_list later looks up.
                    relocated_[r.r_offset] = {addend, ""};
                } else if (symbols != nullptr) {
                    const auto sym =
                        elf_.read<Elf64_Sym>(symbols->sh_offset + index * sizeof(Elf64_Sym));
                    if (symbols->sh_link >= sections_.size())
                        elf_.fail("section link out of range");
                    const auto& strings = sections_[symbols->sh_link];
                    const std::string name =
                        elf_.string_at(strings.sh_offset, strings.sh_size, sym.st_name);
                    // A function of another library keeps its name; its address is not ours.
                    relocated_[r.r_offset] = {sym.st_shndx == SHN_UNDEF ? 0 : sym.st_value + addend,
                                              name};
                }
            }
        }
    }

    // The `size` bytes of addresses at `address`; in a .ctors-style list, the -1 that opens it
    // and the 0 that ends it are no entries.
    void read_list(binary_info& info, const std::string& list, std::uint64_t address,
                   std::uint64_t size, bool markers) const {
        // The size comes from the file, so it is bounded before it drives the loop.
        if (size / 8 > (1u << 20)) elf_.fail("implausible initialiser count");
        for (std::uint64_t i = 0; i < size / 8; ++i) {
            const std::uint64_t at = address + 8 * i;
            std::uint64_t value = 0;
            std::string name;
            // A relocation goes before the bytes in the file, because the loader overwrites them;
            // a list's entries are often 0 on disk. The file is read only for a place that no
            // relocation covers.
            if (const auto r = relocated_.find(at); r != relocated_.end()) {
                value = r->second.first;
                name = r->second.second;
            } else {
                value = elf_.read<std::uint64_t>(offset_of(at, 8));
            }
            // Applies to .ctors and .dtors only; in the arrays an entry of 0 is recorded like
            // another.
            if (markers && (value == 0 || value == ~std::uint64_t{0})) continue;
            load_time_code c = code(list, value);
            // An address without a known function takes the name of the relocation's symbol, as
            // with a function from another library.
            if (c.function.empty()) c.function = name;
            info.load_time.push_back(std::move(c));
        }
    }

    // Needs read_symbols and read_relocations to have run, or names stay empty and relocated
    // entries show their bytes on disk. The lists come in the order the loader uses: preinit,
    // DT_INIT, init array, then at unload the fini array and DT_FINI.
    void read_lists(binary_info& info, const elf_lists& d) const {
        if (d.preinit_array != 0)
            read_list(info, list_name(d.preinit_array, SHT_PREINIT_ARRAY, "DT_PREINIT_ARRAY"),
                      d.preinit_array, d.preinit_array_size, false);
        if (d.init != 0) info.load_time.push_back(code("DT_INIT", d.init));
        if (d.init_array != 0)
            read_list(info, list_name(d.init_array, SHT_INIT_ARRAY, "DT_INIT_ARRAY"), d.init_array,
                      d.init_array_size, false);
        if (d.fini_array != 0)
            read_list(info, list_name(d.fini_array, SHT_FINI_ARRAY, "DT_FINI_ARRAY"), d.fini_array,
                      d.fini_array_size, false);
        if (d.fini != 0) info.load_time.push_back(code("DT_FINI", d.fini));
        // A toolchain that predates the arrays leaves its constructors here, for the start
        // files to walk from DT_INIT.
        for (std::size_t i = 0; i < sections_.size() && i < names_.size(); ++i) {
            const auto& s = sections_[i];
            // Only a section that is loaded has an address at which its entries can be looked up.
            if ((names_[i] == ".ctors" || names_[i] == ".dtors") && (s.sh_flags & SHF_ALLOC) != 0)
                read_list(info, names_[i], s.sh_addr, s.sh_size, true);
        }
    }

  private:
    load_time_code code(const std::string& list, std::uint64_t address) const {
        const auto f = functions_.find(address);
        return {list, section_at(address), f == functions_.end() ? "" : f->second, address};
    }

    const binary_bytes& elf_;
    const std::vector<Elf64_Shdr>& sections_;
    const std::vector<std::string>& names_;
    std::uint16_t machine_;
    std::vector<Elf64_Phdr> segments_;
    std::optional<Elf64_Phdr> dynamic_;
    std::map<std::uint64_t, std::string> functions_;
    // From the address the loader patches to the value it writes and the symbol's name, which is
    // empty for a relocation without a symbol.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> relocated_;
};

// Gathers names, exports and dynamic entries from the section headers first, then has elf_image
// find the code that runs. A file that is neither PE nor ELF ends here as well, with the missing
// ELF header as the reason.
binary_info read_elf(const binary_bytes& elf) {
    const auto header = elf.read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) elf.fail("no ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS64) elf.fail("not 64-bit");
    if (header.e_shentsize != sizeof(Elf64_Shdr)) elf.fail("unexpected section header size");
    std::vector<Elf64_Shdr> sections;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        sections.push_back(elf.read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    // A symbol table or dynamic section names its string table by section number in sh_link, which
    // is checked before use.
    auto linked = [&](const Elf64_Shdr& s) -> const Elf64_Shdr& {
        if (s.sh_link >= sections.size()) elf.fail("section link out of range");
        return sections[s.sh_link];
    };

    binary_info info;
    // Without a usable table of section names info.sections stays empty, and reading goes on.
    // Otherwise it gets one name per section in the same order, so that an index serves both.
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
                // An export is defined in this file and visible outside it; local symbols and
                // imports are left out.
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
                    // Tracing /a::/b: the loop adds /a and an empty entry, and the line after it
                    // adds /b. An empty list gives one empty entry.
                    for (std::size_t colon; (colon = list.find(':', from)) != std::string::npos;
                         from = colon + 1) {
                        info.runpath.push_back(list.substr(from, colon - from));
                    }
                    info.runpath.push_back(list.substr(from));
                }
            }
        }
    }
    // The image refers to info.sections, so that list must not change from here on.
    elf_image image(elf, header, sections, info.sections);
    image.read_symbols(info);
    image.read_relocations(info);
    image.read_lists(info, image.dynamic_lists());
    // An exported function resolved by code of the file's own when it is bound.
    for (const auto& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        for (std::uint64_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
             off += sizeof(Elf64_Sym)) {
            const auto sym = elf.read<Elf64_Sym>(s.sh_offset + off);
            // The symbol's value is the address of its resolver, not of the function finally
            // called.
            if (sym.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym.st_info) == STT_GNU_IFUNC) {
                const auto& names = linked(s);
                info.load_time.push_back(
                    {"IFUNC symbol", image.section_at(sym.st_value),
                     elf.string_at(names.sh_offset, names.sh_size, sym.st_name), sym.st_value});
            }
        }
    }
    return info;
}
#endif

}  // namespace

// Checked before opening, so that a folder, pipe or device is refused without being read. Symbolic
// links are followed, so a link to a regular file passes.
void require_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file is let through to the next test, which has a plainer message for it.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw load_error(path.string() + ": " + ec.message());
    }
    if (!std::filesystem::exists(status)) throw load_error(path.string() + ": no such file");
    if (!std::filesystem::is_regular_file(status)) {
        throw load_error(path.string() + ": not a regular file");
    }
}

binary_info read_binary(const std::filesystem::path& path) {
    require_regular_file(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw load_error(path.string() + ": cannot be opened");
    const binary_bytes bytes(path, std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    // The size is tested first because read would report a shorter file as truncated; such a file
    // goes on to the branch below.
    if (bytes.size() >= 2 && bytes.read<char>(0) == 'M' && bytes.read<char>(1) == 'Z')
        return read_pe(bytes);
#ifndef KOV_HAVE_ELF
    bytes.fail("neither PE nor ELF");
#else
    return read_elf(bytes);
#endif
}

}  // namespace refhost
