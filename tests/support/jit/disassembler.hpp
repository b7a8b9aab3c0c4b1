// The system disassembler (binutils objdump, or a target's cross objdump)
// over a byte string, for the encoder tests: one normalised Intel-syntax text per instruction (spaces
// collapsed, objdump's "rex.W" notes on redundant prefixes and its "# address"
// notes dropped). Empty
// optional when objdump is not installed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace corvesta::jit::testing {

// Fixed-width code as its little-endian 32-bit words in upper-case hex,
// separated by blanks (trailing bytes of a partial word left out).
inline std::string words(const std::vector<std::uint8_t>& code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i + 4 <= code.size(); i += 4) {
        const std::uint32_t w = code[i] | code[i + 1] << 8 | code[i + 2] << 16 | std::uint32_t{code[i + 3]} << 24;
        if (!s.empty()) s += ' ';
        for (int shift = 28; shift >= 0; shift -= 4) s += kHex[(w >> shift) & 0xF];
    }
    return s;
}

// Disassembled instructions joined by "; ".
inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : "; ") + l;
    return s;
}

// Asked once a tool and process: the encoder tests disassemble some
// thousand codes, and each question starts a shell and the tool.
inline bool have_tool(const std::string& tool) {
    static std::map<std::string, bool> known;
    const auto it = known.find(tool);
    if (it != known.end()) return it->second;
    const bool found = std::system((tool + " --version > /dev/null 2>&1").c_str()) == 0;
    known.emplace(tool, found);
    return found;
}
inline bool have_objdump() { return have_tool("objdump"); }

// One line of the disassembler's listing as its normalised text; none for
// a line that holds no instruction (headers, continuation lines of bytes).
// `note` starts the disassembler's trailing notes, which are dropped.
inline std::optional<std::string> instruction_text(const std::string& line, const char* note) {
    // "   6:\t62 f1 fd 49 28 c1    \tvmovapd zmm0{k1},zmm1"
    const auto first = line.find(":\t");
    if (first == std::string::npos) return std::nullopt;
    const auto second = line.find('\t', first + 2);
    if (second == std::string::npos) return std::nullopt;  // a continuation line of bytes
    std::string text = line.substr(second + 1), norm;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            space = !norm.empty();
            continue;
        }
        if (space) norm += ' ';
        space = false;
        norm += c;
    }
    if (norm.rfind("rex.", 0) == 0) norm = norm.substr(norm.find(' ') + 1);
    if (const auto hash = norm.find(note); hash != std::string::npos) norm.resize(hash);  // target notes
    return norm;
}

// `tool` (an objdump) with `arguments` over each of `codes` as a raw
// binary, all in one run of the tool: starting it (a shell and objdump, some
// milliseconds) was most of the encoder tests' time when each code had its
// own run. The listing names each file before its instructions. An empty
// code has no instructions (objdump lists no empty file).
inline std::optional<std::vector<std::vector<std::string>>> disassemble_each_with(
    const std::string& tool, const std::string& arguments, const std::vector<std::vector<std::uint8_t>>& codes,
    const char* note = " #") {
    if (!have_tool(tool)) return std::nullopt;
    std::vector<std::vector<std::string>> out(codes.size());
    char folder[] = "/tmp/corvesta-disasm-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return std::nullopt;
    std::map<std::string, std::size_t> code_of;  // file path -> index into codes
    std::string command = tool + " " + arguments;
    bool written = true;
    for (std::size_t i = 0; i < codes.size() && written; ++i) {
        if (codes[i].empty()) continue;
        const std::string path = std::string(folder) + "/" + std::to_string(i);
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(codes[i].data()), static_cast<std::streamsize>(codes[i].size()));
        file.close();
        written = !file.fail();
        code_of.emplace(path, i);
        command += " " + path;
    }
    std::string listing;
    bool ran = false;
    if (written && !code_of.empty()) {
        if (std::FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.append(buffer, n);
            pclose(pipe);
            ran = true;
        }
    }
    for (const auto& [path, index] : code_of) std::remove(path.c_str());
    ::rmdir(folder);
    if (!written || (!code_of.empty() && !ran)) return std::nullopt;
    std::istringstream in(listing);
    std::string line;
    std::vector<std::string>* lines = nullptr;
    while (std::getline(in, line)) {
        // "/tmp/corvesta-disasm-Ab12Cd/7:     file format binary"
        if (const auto colon = line.find(":     file format "); colon != std::string::npos) {
            const auto found = code_of.find(line.substr(0, colon));
            lines = found != code_of.end() ? &out[found->second] : nullptr;
            continue;
        }
        if (lines == nullptr) continue;
        if (auto text = instruction_text(line, note)) lines->push_back(std::move(*text));
    }
    return out;
}

// `tool` with `arguments` over one code.
inline std::optional<std::vector<std::string>> disassemble_with(const std::string& tool, const std::string& arguments,
                                                                const std::vector<std::uint8_t>& code,
                                                                const char* note = " #") {
    auto each = disassemble_each_with(tool, arguments, {code}, note);
    if (!each) return std::nullopt;
    return std::move(each->front());
}

inline const char* const kAmdObjdumpArguments = "-D -b binary -mi386:x86-64 -M intel";
inline std::optional<std::vector<std::string>> disassemble(const std::vector<std::uint8_t>& code) {
    return disassemble_with("objdump", kAmdObjdumpArguments, code);
}
inline std::optional<std::vector<std::vector<std::string>>> disassemble_each(
    const std::vector<std::vector<std::uint8_t>>& codes) {
    return disassemble_each_with("objdump", kAmdObjdumpArguments, codes);
}

// The cross disassemblers of the other back ends (binutils for the target);
// empty when they are not installed.
inline const char* const kAarch64Objdump = "aarch64-linux-gnu-objdump";
inline const char* const kRiscv64Objdump = "riscv64-linux-gnu-objdump";
inline const char* const kAarch64ObjdumpArguments = "-D -b binary -maarch64";
inline std::optional<std::vector<std::string>> disassemble_aarch64(const std::vector<std::uint8_t>& code) {
    return disassemble_with(kAarch64Objdump, kAarch64ObjdumpArguments, code, " //");
}
inline std::optional<std::vector<std::vector<std::string>>> disassemble_each_aarch64(
    const std::vector<std::vector<std::uint8_t>>& codes) {
    return disassemble_each_with(kAarch64Objdump, kAarch64ObjdumpArguments, codes, " //");
}
inline std::optional<std::vector<std::string>> disassemble_riscv64(const std::vector<std::uint8_t>& code) {
    return disassemble_with(kRiscv64Objdump, "-D -b binary -mriscv:rv64 -M no-aliases", code);
}

}  // namespace corvesta::jit::testing
