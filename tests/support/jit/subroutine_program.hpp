// A test program with a subroutine and argument lists, and the same
// program written out for the interpreter (which has no subroutines): the
// reference of the back ends' argument passing.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "jit/mir.hpp"

namespace corvesta::jit::testing {

// One subroutine of n arguments, a = ((a0 * a1 + a2) * a3 + a4) ..., called
// from three sites with different argument lists, and the same program with
// the body written out at each site for the interpreter. Arguments come from
// Mem words and a Param (direct lists) or from Stack slots 40 on (indirect
// lists, which pass the slots' indices); n above 16 sends the rest through
// the argument area.
struct SubroutineProgram {
    Mir with_calls;
    Mir written_out;
};

inline SubroutineProgram subroutine_program(const Config& config, std::uint32_t n, bool indirect) {
    SubroutineProgram p{Mir(config), Mir(config)};
    auto emit = [](Mir& m, const mir::Instruction& i) { EXPECT_TRUE(m.encode_instruction(i).has_value()); };
    auto source = [&](std::uint32_t site, std::uint32_t j) {
        const std::uint32_t w = (j * (site + 1) + site) % n;
        if (indirect) return Loc::Stack(40 + w);
        return j % 5 == 4 ? Loc::Param(0) : Loc::Mem(w);
    };
    auto body = [&](Mir& m, auto arg) {
        emit(m, mir::Load{Reg::Gen(0), arg(0)});
        for (std::uint32_t j = 1; j < n; ++j) {
            emit(m, mir::Load{Reg::Gen(1), arg(j)});
            emit(m, mir::Binary{j % 2 ? BinaryOp::Times : BinaryOp::Plus, Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)});
        }
    };
    for (Mir* m : {&p.with_calls, &p.written_out})
        if (indirect)
            for (std::uint32_t w = 0; w < n; ++w) {
                emit(*m, mir::Load{Reg::Gen(2), Loc::Mem(w)});
                emit(*m, mir::Save{Reg::Gen(2), Loc::Stack(40 + w)});
            }
    for (std::uint32_t site = 0; site < 3; ++site) {
        std::vector<Loc> locs;
        for (std::uint32_t j = 0; j < n; ++j) locs.push_back(source(site, j));
        emit(p.with_calls, mir::LoadArgs{false, indirect, locs});
        emit(p.with_calls, mir::Call{0, indirect ? "f_ultra" : "f"});
        emit(p.with_calls, mir::Save{Reg::Ret, Loc::Mem(n + site)});
        body(p.written_out, [&](std::uint32_t j) { return source(site, j); });
        emit(p.written_out, mir::Save{Reg::Gen(0), Loc::Mem(n + site)});
    }
    emit(p.with_calls, mir::Goto{"@success"});
    emit(p.with_calls, mir::Label{"f_ultra"});
    emit(p.with_calls, mir::SaveArgs{static_cast<std::uint8_t>(n), false, true});
    emit(p.with_calls, mir::Label{"f"});
    emit(p.with_calls, mir::SaveArgs{static_cast<std::uint8_t>(n), false, false});
    body(p.with_calls, [](std::uint32_t j) { return Loc::Stack(16 + j); });
    emit(p.with_calls, mir::Mov{Reg::Ret, Reg::Gen(0)});
    emit(p.with_calls, mir::Goto{".ret"});
    for (Mir* m : {&p.with_calls, &p.written_out}) {
        emit(*m, mir::End{});
        EXPECT_TRUE(m->rebuild_label_index().has_value());
    }
    return p;
}

}  // namespace corvesta::jit::testing
