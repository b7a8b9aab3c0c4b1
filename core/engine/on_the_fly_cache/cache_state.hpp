// What `Runtime.save` takes from an on-the-fly lane and what
// `Runtime.load_cache` puts back.
//
// Saving copies the lane's retained selection, coupling policy, projection
// and query family out into the cache records. Restoring checks a decoded
// body against the loaded runtime before anything of the lane changes: the
// selection is resolved again over the public axes, the coupling policy is
// the one the seed gives (prepared for the lane, not again for each
// restore) and must equal the saved one, every executor key is
// authenticated against the prepared catalogue and the loaded pool, and
// every row field is checked against the family's own dimensions and the
// lane's tables, so that a file whose trailer was recomputed after an edit
// is refused before any executor runs on its rows. Only then is the family
// installed as the lane's retained one, and the next evaluation of the same
// selection runs it without building anything.
#pragma once

#include <filesystem>

#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_cache/cache_file.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_cache {

// The body of the lane's retained state. The retention errors of
// check_on_the_fly_cache_retention; Internal "OTF retained family has no
// current workspace" (the retained projection names a family the arena no
// longer holds), "OTF family operation kind {} has no cache encoding".
[[nodiscard]] Result<OnTheFlyCacheBody> collect_on_the_fly_cache_body(
    const on_the_fly_load::OnTheFlyLoadedLane& loaded);

// Checks `body` against the loaded lane and installs it; on any failure the
// lane is as it was. Integrity "saved contracted OTF selection contains
// colour selectors", "saved OTF query count overflows", "saved OTF family
// and selected workload disagree", "on-the-fly recurrence: saved on-the-fly
// coupling policy belongs to a different process", "saved OTF amplitude
// projection is inconsistent", "saved OTF LC projection has the wrong query
// count", "saved OTF contracted projection has the wrong selected axes",
// "saved on-the-fly operation differs from its prepared kernel",
// "on-the-fly recurrence: saved OTF family has an unsupported strategy",
// "... saved OTF family dimensions disagree with its census", "... saved
// OTF parameter layout differs from the loaded model", "saved OTF family
// row {} is out of range" (the row's position in schedule order); the
// selector's, schedule's, census's and workspace's own refusals.
[[nodiscard]] Status restore_on_the_fly_cache_state(on_the_fly_load::OnTheFlyLoadedLane& loaded,
                                                    const OnTheFlyCacheBody& body);

// `Runtime.save` and `Runtime.load_cache` of an on-the-fly runtime:
// Compatibility "save() requires an on-the-fly runtime" / "load_cache()
// requires an on-the-fly runtime" for any other; the file's and the
// restore's errors.
[[nodiscard]] Status save_on_the_fly_runtime_cache(const engine::NativeRuntime& runtime,
                                                   const std::filesystem::path& path);
[[nodiscard]] Status load_on_the_fly_runtime_cache(engine::NativeRuntime& runtime, const std::filesystem::path& path);

}  // namespace corvesta::on_the_fly_cache
