#include "core/recurrence/on_the_fly/family/query_family_sharing.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

// What a current's rows do, row after row: the group, the role and every
// word but the destination.  The role fixes how many words follow, so two
// signatures are equal only where the rows are.
using Signature = std::vector<std::uint32_t>;

struct SignatureHash {
    std::size_t operator()(const Signature& s) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
        for (const std::uint32_t w : s) h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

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

// A current taken for an earlier one of its stage, or for its negation.
struct Repeat {
    std::uint32_t base = 0;
    bool negated = false;
};

class CurrentSharing {
public:
    explicit CurrentSharing(std::span<const ExactComplexRational> factors) : negation_(negations_of(factors)) {}

    // Groups [first, end), one stage's (or the closures), shared in place;
    // false where the schedule is not the union's or a negation is missing.
    bool share_segment(std::vector<QueryFamilyRowGroup>& groups, std::size_t first, std::size_t end,
                       std::uint32_t segment) {
        for (std::size_t g = first; g < end; ++g)
            if (!std::visit([&](const auto& rows) { return register_writers(rows, segment); }, groups[g].rows))
                return false;
        // By destination base: the first copy of a signature is its lowest base.
        std::map<std::uint32_t, Signature> plain;
        std::map<std::uint32_t, std::optional<Signature>> negated;
        for (std::size_t g = first; g < end; ++g) {
            const auto group = static_cast<std::uint32_t>(g);
            const bool ok = std::visit(
                [&](auto& rows) {
                    for (auto& row : rows) {
                        if constexpr (requires { row.first_parent_base; })
                            if (!read_first_copies(row, segment)) return false;
                        if constexpr (requires { row.destination_base; }) {
                            append(plain[row.destination_base], group, row, false);
                            auto [at, fresh] = negated.try_emplace(row.destination_base, Signature{});
                            if (at->second && !append(*at->second, group, row, true)) at->second.reset();
                        }
                    }
                    return true;
                },
                groups[g].rows);
            if (!ok) return false;
        }
        std::unordered_map<Signature, std::uint32_t, SignatureHash> first_copy;
        first_copy.reserve(plain.size());
        std::unordered_set<std::uint32_t> repeated;
        for (auto& [base, signature] : plain) {
            if (const auto at = first_copy.find(signature); at != first_copy.end()) {
                repeats_.emplace(base, Repeat{at->second, false});
                repeated.insert(base);
                continue;
            }
            if (const std::optional<Signature>& n = negated[base]; n) {
                if (const auto at = first_copy.find(*n); at != first_copy.end()) {
                    repeats_.emplace(base, Repeat{at->second, true});
                    repeated.insert(base);
                    continue;
                }
            }
            first_copy.emplace(std::move(signature), base);
        }
        for (std::size_t g = first; g < end; ++g)
            std::visit(
                [&](auto& rows) {
                    if constexpr (requires { rows.front().destination_base; })
                        std::erase_if(rows, [&](const auto& row) { return repeated.contains(row.destination_base); });
                    if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, std::vector<StoredContributionRow>>)
                        gather_by_vertex(rows);
                },
                groups[g].rows);
        return true;
    }

private:
    template <class Row>
    bool register_writers(const std::vector<Row>& rows, std::uint32_t segment) {
        if constexpr (requires(const Row& r) { r.destination_base; }) {
            for (const Row& row : rows) {
                const auto [at, fresh] = writer_.try_emplace(row.destination_base, segment);
                if (!fresh && at->second != segment) return false;  // written in two stages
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
            if (const auto w = writer_.find(*base); w != writer_.end() && w->second == segment)
                return false;  // a parent of the reader's own stage
            if (const auto r = repeats_.find(*base); r != repeats_.end()) {
                *base = r->second.base;
                negated = negated != r->second.negated;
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

    // The row appended to a signature, with its factor negated for the
    // signature of the current's negation (a finalization scales what it
    // finds, so it stays); false where that factor has no negation.
    bool append(Signature& s, std::uint32_t group, const StoredSourceRow& r, bool negate) const {
        std::uint32_t f = r.exact_factor;
        if (negate) {
            const std::optional<std::uint32_t> n = negation(f);
            if (!n) return false;
            f = *n;
        }
        s.insert(s.end(), {group, 0, r.source_word0, r.momentum_form, r.source_word1, r.source_word2, f,
                           r.source_word3});
        return true;
    }
    bool append(Signature& s, std::uint32_t group, const StoredContributionRow& r, bool negate) const {
        std::uint32_t f = r.exact_factor;
        if (negate) {
            const std::optional<std::uint32_t> n = negation(f);
            if (!n) return false;
            f = *n;
        }
        s.insert(s.end(), {group, 1, r.first_parent_base, r.second_parent_base, r.first_parent_form,
                           r.second_parent_form, f, r.contribution_word, r.flags});
        return true;
    }
    static bool append(Signature& s, std::uint32_t group, const StoredFinalizationRow& r, bool) {
        s.insert(s.end(), {group, 2, r.component_count, r.momentum_form, r.exact_factor, r.word0, r.word1});
        return true;
    }

    // Each row joins the last run of its vertex where no row since that run
    // wrote its destination: every destination's additions keep their
    // order, and rows of one stage read no current of it.
    static void gather_by_vertex(std::vector<StoredContributionRow>& rows) {
        using Vertex = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
        std::vector<std::vector<std::uint32_t>> runs;
        std::map<Vertex, std::size_t> last_run;
        std::unordered_map<std::uint32_t, std::size_t> last_write;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const StoredContributionRow& r = rows[i];
            const Vertex vertex{r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                                r.contribution_word};
            const auto run = last_run.find(vertex);
            const auto written = last_write.find(r.destination_base);
            std::size_t k = runs.size();
            if (run != last_run.end() && (written == last_write.end() || written->second <= run->second)) {
                k = run->second;
            } else {
                runs.emplace_back();
                last_run[vertex] = k;
            }
            runs[k].push_back(static_cast<std::uint32_t>(i));
            last_write[r.destination_base] = k;
        }
        std::vector<StoredContributionRow> gathered;
        gathered.reserve(rows.size());
        for (const auto& run : runs)
            for (const std::uint32_t i : run) gathered.push_back(rows[i]);
        rows = std::move(gathered);
    }

    std::vector<std::uint32_t> negation_;
    std::unordered_map<std::uint32_t, std::uint32_t> writer_;  // destination base -> its segment
    std::unordered_map<std::uint32_t, Repeat> repeats_;        // repeated base -> what it repeats
};

}  // namespace

Result<std::vector<QueryFamilyRowGroup>> share_repeated_currents(std::span<const QueryFamilyRowGroup> groups,
                                                                 std::span<const ExactComplexRational> factors) {
    try {
        std::vector<QueryFamilyRowGroup> out(groups.begin(), groups.end());
        CurrentSharing sharing(factors);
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
