#include "core/recurrence/on_the_fly/family/query_family_sharing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

// Each factor's negation among the factors, or kAbsentU32.
std::vector<std::uint32_t> negations_of(std::span<const ExactComplexRational> factors) {
    std::map<ExactComplexRational, std::uint32_t> index;
    for (std::size_t i = 0; i < factors.size(); ++i) index.emplace(factors[i], static_cast<std::uint32_t>(i));
    std::vector<std::uint32_t> negation(factors.size(), kAbsentU32);
    for (std::size_t i = 0; i < factors.size(); ++i) {
        const Result<ExactComplexRational> negated = ExactComplexRational::checked_neg(factors[i]);
        if (!negated) continue;
        if (const auto at = index.find(*negated); at != index.end()) negation[i] = at->second;
    }
    return negation;
}

bool is_closure(const QueryFamilyRowGroup& g) {
    return g.role == static_cast<std::uint16_t>(DirectExecutorRole::Closure);
}

// A current's stage (the segment writing it) and, where it repeats an
// earlier one of its stage or its negation, that one.
struct Written {
    std::uint32_t segment = kAbsentU32;  // none: no row writes it
    std::uint32_t repeats = kAbsentU32;
    bool negated = false;
};

// A current's signature is what its rows do, row after row: the group, the
// role and every word but the destination, kept in one flat table.  The
// role fixes how many words follow (the exact factor at kFactorWord of a
// source or a contribution), so two signatures are equal only where the
// rows are.
constexpr std::size_t kSourceWords = 8, kContributionWords = 9, kFinalizationWords = 7, kFactorWord = 6;

struct SpanHash {
    std::size_t operator()(std::span<const std::uint32_t> s) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
        for (const std::uint32_t w : s) h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};
struct SpanEqual {
    bool operator()(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const noexcept {
        return std::ranges::equal(a, b);
    }
};

struct VertexHash {
    std::size_t operator()(const std::array<std::uint32_t, 5>& v) const noexcept {
        return SpanHash{}(std::span<const std::uint32_t>(v));
    }
};

class CurrentSharing {
public:
    CurrentSharing(std::span<const ExactComplexRational> factors, std::uint32_t components)
        : negation_(negations_of(factors)), written_(components) {}

    // Groups [first, end), one stage's (or the closures), shared in place;
    // false where the schedule is not the union's or a negation is missing.
    bool share_segment(std::vector<QueryFamilyRowGroup>& groups, std::size_t first, std::size_t end,
                       std::uint32_t segment) {
        for (std::size_t g = first; g < end; ++g)
            if (!std::visit([&](const auto& rows) { return register_writers(rows, segment); }, groups[g].rows))
                return false;
        // Every write of the segment, by destination and then in order.
        writes_.clear();
        for (std::size_t g = first; g < end; ++g) {
            const bool ok = std::visit(
                [&](auto& rows) {
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        auto& row = rows[i];
                        if constexpr (requires { row.first_parent_base; })
                            if (!read_first_copies(row, segment)) return false;
                        if constexpr (requires { row.destination_base; })
                            writes_.push_back(
                                {row.destination_base, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(i)});
                    }
                    return true;
                },
                groups[g].rows);
            if (!ok) return false;
        }
        sort_by_base();
        // Each destination's signature, lowest base first: the first copy
        // of a signature is its lowest base.
        words_.clear();
        currents_.clear();
        if (dropped_.size() < end - first) dropped_.resize(end - first);
        for (std::size_t w = 0; w < writes_.size();) {
            Current c{writes_[w].base, words_.size(), 0, w, true};
            for (; w < writes_.size() && writes_[w].base == c.base; ++w)
                c.negatable =
                    std::visit([&](const auto& rows) { return append(writes_[w].group, rows[writes_[w].row]); },
                               groups[writes_[w].group].rows) &&
                    c.negatable;
            c.length = words_.size() - c.offset;
            c.writes = w - c.writes;
            currents_.push_back(c);
        }
        std::unordered_map<std::span<const std::uint32_t>, std::uint32_t, SpanHash, SpanEqual> first_copy;
        first_copy.reserve(currents_.size());
        // The rows of repeats, marked by group for dropping.
        for (std::size_t g = first; g < end; ++g) dropped_[g - first].assign(groups[g].row_count(), 0);
        std::size_t w = 0;
        for (const Current& c : currents_) {
            const std::span<const std::uint32_t> signature(words_.data() + c.offset, c.length);
            std::optional<Written> repeat;
            if (const auto at = first_copy.find(signature); at != first_copy.end()) {
                repeat = Written{segment, at->second, false};
            } else if (c.negatable) {
                negated_.assign(signature.begin(), signature.end());
                negate_factors(negated_);
                if (const auto n = first_copy.find(std::span<const std::uint32_t>(negated_)); n != first_copy.end())
                    repeat = Written{segment, n->second, true};
            }
            if (!repeat) {
                first_copy.emplace(signature, c.base);
                w += c.writes;
                continue;
            }
            written_[c.base] = *repeat;
            for (const std::size_t stop = w + c.writes; w < stop; ++w)
                dropped_[writes_[w].group - first][writes_[w].row] = 1;
        }
        for (std::size_t g = first; g < end; ++g)
            std::visit(
                [&](auto& rows) {
                    if constexpr (requires { rows.front().destination_base; }) {
                        const std::vector<std::uint8_t>& drop = dropped_[g - first];
                        std::size_t kept = 0;
                        for (std::size_t i = 0; i < rows.size(); ++i)
                            if (drop[i] == 0) rows[kept++] = rows[i];
                        rows.resize(kept);
                    }
                    if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, std::vector<StoredContributionRow>>)
                        gather_by_vertex(rows);
                },
                groups[g].rows);
        return true;
    }

private:
    struct Write {
        std::uint32_t base, group, row;
    };

    // The writes by destination base, each base's in their order: a stable
    // sort, in two counting passes of sixteen bits where there are many.
    void sort_by_base() {
        constexpr std::size_t kCountingFrom = 4096, kDigits = std::size_t{1} << 16;
        if (writes_.size() < kCountingFrom) {
            std::ranges::stable_sort(writes_, {}, &Write::base);
            return;
        }
        sorted_.resize(writes_.size());
        counts_.resize(kDigits + 1);
        const bool wide = std::ranges::any_of(writes_, [](const Write& w) { return w.base >= kDigits; });
        for (const unsigned shift : {0u, 16u}) {
            if (shift != 0 && !wide) break;
            std::ranges::fill(counts_, 0);
            for (const Write& w : writes_) ++counts_[((w.base >> shift) & 0xFFFFu) + 1];
            for (std::size_t d = 1; d <= kDigits; ++d) counts_[d] += counts_[d - 1];
            for (const Write& w : writes_) sorted_[counts_[(w.base >> shift) & 0xFFFFu]++] = w;
            writes_.swap(sorted_);
        }
    }
    struct Current {
        std::uint32_t base;
        std::size_t offset, length;  // its signature's words
        std::size_t writes;          // its rows, in writes_ from its first on
        bool negatable;              // every factor of its rows has a negation
    };

    template <class Row>
    bool register_writers(const std::vector<Row>& rows, std::uint32_t segment) {
        if constexpr (requires(const Row& r) { r.destination_base; }) {
            for (const Row& row : rows) {
                if (row.destination_base >= written_.size()) return false;  // past the family's currents
                Written& w = written_[row.destination_base];
                if (w.segment == kAbsentU32) w.segment = segment;
                if (w.segment != segment) return false;  // written in two stages
            }
        }
        return true;
    }

    // The row's parents turned to their first copies, its factor negated
    // where an odd number of them are negations.
    template <class Row>
    bool read_first_copies(Row& row, std::uint32_t segment) const {
        bool negated = false;
        for (std::uint32_t* base : {&row.first_parent_base, &row.second_parent_base}) {
            if (*base >= written_.size()) return false;  // past the family's currents
            const Written& w = written_[*base];
            if (w.segment == kAbsentU32) continue;
            if (w.segment == segment) return false;  // a parent of the reader's own stage
            if (w.repeats != kAbsentU32) {
                *base = w.repeats;
                negated = negated != w.negated;
            }
        }
        if (!negated) return true;
        const std::optional<std::uint32_t> f = negation(row.exact_factor);
        if (!f) return false;
        row.exact_factor = *f;
        return true;
    }

    std::optional<std::uint32_t> negation(std::uint32_t factor) const {
        if (factor >= negation_.size() || negation_[factor] == kAbsentU32) return std::nullopt;
        return negation_[factor];
    }

    // The row's words appended to the signatures; whether its factor has a
    // negation (a finalization scales what it finds: its negation is the
    // same row).
    bool append(std::uint32_t group, const StoredSourceRow& r) {
        words_.insert(words_.end(), {group, 0, r.source_word0, r.momentum_form, r.source_word1, r.source_word2,
                                     r.exact_factor, r.source_word3});
        return negation(r.exact_factor).has_value();
    }
    bool append(std::uint32_t group, const StoredContributionRow& r) {
        words_.insert(words_.end(), {group, 1, r.first_parent_base, r.second_parent_base, r.first_parent_form,
                                     r.second_parent_form, r.exact_factor, r.contribution_word, r.flags});
        return negation(r.exact_factor).has_value();
    }
    bool append(std::uint32_t group, const StoredFinalizationRow& r) {
        words_.insert(words_.end(), {group, 2, r.component_count, r.momentum_form, r.exact_factor, r.word0, r.word1});
        return true;
    }
    static bool append(std::uint32_t, const StoredClosureRow&) { return false; }  // writes no current

    // A negatable signature turned into its negation's: every source's and
    // contribution's factor negated.
    void negate_factors(std::vector<std::uint32_t>& s) const {
        for (std::size_t at = 0; at < s.size();) {
            const std::uint32_t role = s[at + 1];
            if (role != 2) s[at + kFactorWord] = negation_[s[at + kFactorWord]];
            at += role == 0 ? kSourceWords : role == 1 ? kContributionWords : kFinalizationWords;
        }
    }

    // Each row joins the last run of its vertex where no row since that run
    // wrote its destination: every destination's additions keep their
    // order, and rows of one stage read no current of it.
    static void gather_by_vertex(std::vector<StoredContributionRow>& rows) {
        using Vertex = std::array<std::uint32_t, 5>;
        std::vector<std::uint32_t> run_of(rows.size());
        std::uint32_t runs = 0;
        std::unordered_map<Vertex, std::uint32_t, VertexHash> last_run;
        std::unordered_map<std::uint32_t, std::uint32_t> last_write;
        last_run.reserve(rows.size());
        last_write.reserve(rows.size());
        bool moved = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const StoredContributionRow& r = rows[i];
            const Vertex vertex{r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                                r.contribution_word};
            const auto run = last_run.find(vertex);
            const auto written = last_write.find(r.destination_base);
            std::uint32_t k = runs;
            if (run != last_run.end() && (written == last_write.end() || written->second <= run->second)) {
                k = run->second;
                moved = moved || k + 1 != runs;
            } else {
                last_run.insert_or_assign(vertex, runs++);
            }
            run_of[i] = k;
            last_write.insert_or_assign(r.destination_base, k);
        }
        if (!moved) return;
        std::vector<std::uint32_t> order(rows.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return run_of[a] < run_of[b]; });
        std::vector<StoredContributionRow> gathered;
        gathered.reserve(rows.size());
        for (const std::uint32_t i : order) gathered.push_back(rows[i]);
        rows = std::move(gathered);
    }

    std::vector<std::uint32_t> negation_;
    std::vector<Written> written_;                       // by current base
    std::vector<std::vector<std::uint8_t>> dropped_;       // per group of the segment, per row
    std::vector<Write> writes_, sorted_;
    std::vector<std::size_t> counts_;
    std::vector<std::uint32_t> words_, negated_;
    std::vector<Current> currents_;
};

}  // namespace

Result<std::vector<QueryFamilyRowGroup>> share_repeated_currents(std::span<const QueryFamilyRowGroup> groups,
                                                                 std::span<const ExactComplexRational> factors,
                                                                 std::uint32_t components) {
    try {
        // Every current is written by a row and holds at most
        // kWidestCurrentComponents: a larger count is none of the union's,
        // and the table stays bounded by the rows in hand.
        std::uint64_t rows = 0;
        for (const QueryFamilyRowGroup& g : groups) rows += g.row_count();
        if (components > std::uint64_t{kWidestCurrentComponents} * rows)
            return std::vector<QueryFamilyRowGroup>(groups.begin(), groups.end());
        std::vector<QueryFamilyRowGroup> out(groups.begin(), groups.end());
        CurrentSharing sharing(factors, components);
        std::uint32_t segment = 0;
        for (std::size_t first = 0; first < out.size(); ++segment) {
            std::size_t end = first + 1;
            while (end < out.size() && is_closure(out[end]) == is_closure(out[first]) &&
                   out[end].stage == out[first].stage)
                ++end;
            if (!sharing.share_segment(out, first, end, segment))
                return std::vector<QueryFamilyRowGroup>(groups.begin(), groups.end());
            first = end;
        }
        return out;
    } catch (const std::exception& e) {
        return fail(
            on_the_fly_recurrence_argument_error(fmt::format("query-family row allocation failed: {}", e.what())));
    }
}

}  // namespace corvesta::on_the_fly
