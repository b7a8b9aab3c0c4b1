// The eager plan's row tables, listed once.
//
// Each table of `EagerPlanV3` that the runtime container stores as a member
// of its own rows is one entry of `EagerPlanTables::fields`: the plan's
// member, the view's member the writer reads it through, the member's path,
// its section kind and, for the eleven tables the metadata record counts as
// well, that word.  The list is in the order the container stores the tables
// and the inspection summary counts them, so everything that walks the
// tables follows from it: the writer pushes one member an entry, the decoder
// fills one table an entry, and both count the summary's first nineteen
// fields and those metadata words from it.
//
//     CORVESTA_TRY(for_each_field<EagerPlanTables>([&](const auto& table) {
//         return push(table.path, eager_table_rows(table, view));
//     }));
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/eager_runtime/eager_plan_v3_records.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/qelbin/eager_section.hpp"

namespace corvesta {

// A table whose row count the metadata record stores as well: its word
// there and the name the checks of that count give the table.
inline constexpr std::size_t kNoMetadataWord = EagerMetadataRecord::kWordCount;
struct EagerMetadataCount {
    std::size_t word = kNoMetadataWord;
    std::string_view name;
};

template <auto PlanMember, auto ViewMember>
struct EagerPlanTable {
    using Row = typename std::remove_cvref_t<decltype(std::declval<EagerPlanV3&>().*PlanMember)>::value_type;
    static_assert(
        std::same_as<std::remove_cvref_t<decltype(std::declval<EagerPlanV3View&>().*ViewMember)>, std::span<const Row>>,
        "a table's view member borrows the plan member's rows");
    static constexpr auto plan_member = PlanMember;
    static constexpr auto view_member = ViewMember;
    std::string_view path;
    EagerRuntimeSectionKind section_kind;
    EagerMetadataCount metadata{};
};

struct EagerPlanTables {
    using P = EagerPlanV3;
    using V = EagerPlanV3View;
    using K = EagerRuntimeSectionKind;
    using M = EagerMetadataRecord;
    static constexpr std::tuple fields{
        EagerPlanTable<&P::currents, &V::currents>{
            "tables/currents.bin", K::CurrentLayout, {M::kCurrentCount, "currents"}},
        EagerPlanTable<&P::values, &V::values>{"tables/values.bin", K::ValueLayout, {M::kValueCount, "values"}},
        EagerPlanTable<&P::momenta, &V::momenta>{
            "tables/momenta.bin", K::MomentumLayout, {M::kMomentumCount, "momenta"}},
        EagerPlanTable<&P::sources, &V::sources>{"tables/sources.bin", K::SourceFill, {M::kSourceCount, "sources"}},
        EagerPlanTable<&P::parameters, &V::parameters>{"tables/parameters.bin", K::ParameterLayout},
        EagerPlanTable<&P::stages, &V::stages>{"tables/stages.bin", K::Stages, {M::kStageCount, "stages"}},
        EagerPlanTable<&P::couplings, &V::couplings>{"tables/couplings.bin", K::Couplings},
        EagerPlanTable<&P::invocations, &V::invocations>{
            "tables/invocations.bin", K::Invocations, {M::kInvocationCount, "invocations"}},
        EagerPlanTable<&P::attachments, &V::attachments>{"tables/attachments.bin", K::Attachments},
        EagerPlanTable<&P::finalizations, &V::finalizations>{"tables/finalizations.bin", K::Finalizations},
        EagerPlanTable<&P::closures, &V::closures>{"tables/closures.bin", K::Closures, {M::kClosureCount, "closures"}},
        EagerPlanTable<&P::direct_coefficients, &V::direct_coefficients>{
            "tables/direct-coefficients.bin", K::Closures, {M::kDirectCoefficientCount, "direct coefficients"}},
        EagerPlanTable<&P::selector_domains, &V::selector_domains>{"selectors/domains.bin", K::SelectorDomains},
        EagerPlanTable<&P::selector_memberships, &V::selector_memberships>{"selectors/memberships.bin",
                                                                           K::SelectorMemberships},
        EagerPlanTable<&P::helicity_selectors, &V::helicity_selectors>{
            "selectors/helicities.bin", K::SelectorDomains, {M::kHelicitySelectorCount, "helicity selectors"}},
        EagerPlanTable<&P::color_selectors, &V::color_selectors>{
            "selectors/colors.bin", K::SelectorDomains, {M::kColorSelectorCount, "color selectors"}},
        EagerPlanTable<&P::reduction_groups, &V::reduction_groups>{"reductions/groups.bin", K::ReductionGroups},
        EagerPlanTable<&P::reduction_entries, &V::reduction_entries>{"reductions/entries.bin", K::ReductionEntries},
        EagerPlanTable<&P::exact_factors, &V::exact_factors>{
            "catalogs/exact-factors.bin", K::ExactFactors, {M::kExactFactorCount, "exact factors"}},
    };
};

inline constexpr std::size_t kEagerPlanTableCount = std::tuple_size_v<decltype(EagerPlanTables::fields)>;

// The rows of `table` in a plan (to fill or read) or in a view (to write).
template <class Table, class Plan>
decltype(auto) eager_table_rows(const Table&, Plan& plan) {
    if constexpr (std::same_as<std::remove_const_t<Plan>, EagerPlanV3View>) return (plan.*Table::view_member);
    else return (plan.*Table::plan_member);
}

namespace eager_tables_detail {
template <auto PlanMember, class Table>
consteval bool is_table_of() {
    if constexpr (std::same_as<std::remove_cv_t<decltype(Table::plan_member)>, decltype(PlanMember)>)
        return Table::plan_member == PlanMember;
    return false;
}
}  // namespace eager_tables_detail

// The entry of the plan member `PlanMember`.
template <auto PlanMember>
consteval const auto& eager_plan_table() {
    constexpr std::size_t index = []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = kEagerPlanTableCount;
        ((eager_tables_detail::is_table_of<PlanMember, std::tuple_element_t<I, decltype(EagerPlanTables::fields)>>()
              ? void(found = I)
              : void()),
         ...);
        return found;
    }(std::make_index_sequence<kEagerPlanTableCount>{});
    static_assert(index < kEagerPlanTableCount, "the member is not a listed table");
    return std::get<index>(EagerPlanTables::fields);
}
template <auto PlanMember>
using EagerTableRow = typename std::remove_cvref_t<decltype(eager_plan_table<PlanMember>())>::Row;

// The member paths, in list order.
inline constexpr std::array<std::string_view, kEagerPlanTableCount> kEagerPlanTablePaths =
    std::apply([](const auto&... table) { return std::array<std::string_view, kEagerPlanTableCount>{table.path...}; },
               EagerPlanTables::fields);

// The tables the metadata record counts, in list order: each one's name,
// its field of the inspection summary and its metadata word.
struct EagerMetadataCountedTable {
    std::string_view name;
    std::size_t field;
    std::size_t word;
};
inline constexpr auto kEagerMetadataCountedTables = [] {
    constexpr std::size_t counted = std::apply(
        [](const auto&... table) { return (std::size_t{0} + ... + (table.metadata.word != kNoMetadataWord)); },
        EagerPlanTables::fields);
    std::array<EagerMetadataCountedTable, counted> out{};
    std::size_t field = 0, k = 0;
    std::apply(
        [&](const auto&... table) {
            ((table.metadata.word != kNoMetadataWord
                  ? void(out[k++] = {table.metadata.name, field, table.metadata.word})
                  : void(),
              ++field),
             ...);
        },
        EagerPlanTables::fields);
    return out;
}();

// The inspection summary's counts: the rows of each table in list order,
// then the number of retained tables (which a decoded plan keeps beside it).
inline constexpr std::size_t kEagerInspectionCountCount = kEagerPlanTableCount + 1;
template <class Plan>
std::array<std::uint64_t, kEagerInspectionCountCount> eager_inspection_counts(const Plan& plan,
                                                                              std::uint64_t retained_table_count) {
    return std::apply(
        [&](const auto&... table) {
            return std::array<std::uint64_t, kEagerInspectionCountCount>{eager_table_rows(table, plan).size()...,
                                                                         retained_table_count};
        },
        EagerPlanTables::fields);
}

}  // namespace corvesta
