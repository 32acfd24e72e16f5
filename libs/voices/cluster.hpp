// Which transcript segments were spoken by the same person: agglomerative clustering with
// average linkage over cosine similarities of centred voice embeddings, then reassignment to
// the nearest centroid. Pure computation: no I/O, no threads, no shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace cluster {

using Vector = std::vector<float>;

// How the merging ends.
struct Stop {
    // Automatic mode: merge while the best average similarity is at least `similarity`, then
    // drop clusters that hold too little speech.
    struct Threshold {
        float similarity = 0.0f;
    };
    // Fixed mode: merge until `speakers` clusters remain (0 counts as 1).
    struct Count {
        std::size_t speakers = 1;
    };

    Stop(Threshold t) : mode(t) {}
    Stop(Count c) : mode(c) {}

    std::variant<Threshold, Count> mode;
};

// One label per segment, 0, 1, 2, … by first appearance. In automatic mode, seeds that are all
// one voice before centring (nearly every one of them close to their common direction) are one
// speaker without any merging. An empty embedding means the segment
// has none; it then takes the label of the nearest earlier segment that has one. The two lists
// must have the same length (std::invalid_argument otherwise: a caller's bug).
std::vector<std::size_t> assign(std::span<const Vector> embeddings, std::span<const float> durations,
                                const Stop& stop);

// The building blocks, exposed for the tests.

// Unit-length vectors centred on their duration-weighted mean; vectors of another length
// than the first non-empty one become empty.
std::vector<Vector> centered(std::span<const Vector> embeddings, std::span<const float> durations);

// Average-linkage agglomeration over the symmetric m × m similarity matrix (row-major, changed
// in place) until `target` clusters remain or, with a threshold, the best similarity falls
// below it. Returns the member lists of the surviving clusters in ascending position; member k
// of the initial cluster at position p is seeds[p].
std::vector<std::vector<std::size_t>> merge(std::vector<float>& similarity, std::span<const std::size_t> seeds,
                                            std::size_t target, std::optional<float> threshold);

// The duration-weighted, unit-length sum of the members' vectors; none for no members.
std::optional<Vector> centroids_of(std::span<const std::size_t> members, std::span<const Vector> vectors,
                                   std::span<const float> durations);

// Maps labels to 0, 1, 2, … in order of first appearance.
std::vector<std::size_t> renumber(std::span<const std::size_t> labels);

}  // namespace cluster
