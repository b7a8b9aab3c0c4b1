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

// `tool` (an objdump) with `arguments` over the bytes as a raw binary;
// `note` starts the disassembler's trailing notes, which are dropped.
inline std::optional<std::vector<std::string>> disassemble_with(const std::string& tool, const std::string& arguments,
                                                                const std::vector<std::uint8_t>& code,
                                                                const char* note = " #") {
    if (!have_tool(tool)) return std::nullopt;
    char path[] = "/tmp/corvesta-disasm-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    const auto written = ::write(fd, code.data(), code.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(code.size())) return std::nullopt;
    const std::string command = tool + " " + arguments + " " + path;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    std::remove(path);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // "   6:\t62 f1 fd 49 28 c1    \tvmovapd zmm0{k1},zmm1"
        const auto first = line.find(":\t");
        if (first == std::string::npos) continue;
        const auto second = line.find('\t', first + 2);
        if (second == std::string::npos) continue;  // a continuation line of bytes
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
        lines.push_back(norm);
    }
    return lines;
}

inline std::optional<std::vector<std::string>> disassemble(const std::vector<std::uint8_t>& code) {
    return disassemble_with("objdump", "-D -b binary -mi386:x86-64 -M intel", code);
}

// The cross disassemblers of the other back ends (binutils for the target);
// empty when they are not installed.
inline const char* const kAarch64Objdump = "aarch64-linux-gnu-objdump";
inline const char* const kRiscv64Objdump = "riscv64-linux-gnu-objdump";
inline std::optional<std::vector<std::string>> disassemble_aarch64(const std::vector<std::uint8_t>& code) {
    return disassemble_with(kAarch64Objdump, "-D -b binary -maarch64", code, " //");
}
inline std::optional<std::vector<std::string>> disassemble_riscv64(const std::vector<std::uint8_t>& code) {
    return disassemble_with(kRiscv64Objdump, "-D -b binary -mriscv:rv64 -M no-aliases", code);
}

}  // namespace corvesta::jit::testing
