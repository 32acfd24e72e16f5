#include "voices/cluster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace cluster {
namespace {

constexpr std::size_t max_seeds = 800;
constexpr float min_candidate_seconds = 1.2f;
constexpr float min_weight_seconds = 0.1f;
constexpr float min_mass_share = 0.03f;
constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
// One voice: this share of the seeds' weight lies within this cosine of their common direction.
// Measured for the shipped voice model (bench/voices_real_quality.py --tune) on voices that the
// evaluation's own meetings do not use: meetings of one to five real and one to three synthetic
// voices, clean and under noise, and two-voice meetings where the second voice says only one or
// two segments. Of the pairs that the check alone gets right most often there (0.92/0.92,
// 0.95/0.62, 0.96/0.72) and 0.95/0.70, the whole clustering counted speakers right most often
// with this one (--tune-cluster). The model's embeddings are never negative, so even different
// voices lie close to their common direction: only a tight bound tells them apart.
constexpr float single_voice_similarity = 0.95f;
constexpr float single_voice_share = 0.7f;

// A NaN duration weighs as little as the floor.
float weight_of(float duration) { return duration > min_weight_seconds ? duration : min_weight_seconds; }

float dot(const Vector& a, const Vector& b) {
    const std::size_t len = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < len; ++i) sum += a[i] * b[i];
    return sum;
}

float squared_length(const Vector& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return sum;
}

// A zero vector is left as it is, which avoids dividing by zero. It stays non-empty, so it still
// counts as having an embedding, and its dot product with finite vectors is 0.
void normalise(Vector& v) {
    const float sq = squared_length(v);
    if (sq > 0.0f) {
        const float len = std::sqrt(sq);
        for (float& x : v) x /= len;
    }
}

// The IEEE 754 total order as a signed integer key.
std::int32_t total_order_key(float x) {
    // For a negative value the shift yields 0x7FFFFFFF, so the XOR flips every bit but the sign
    // and larger magnitudes sort lower. Positive values keep their bits. Unlike a plain float
    // comparison, the keys also order NaN durations consistently, as std::stable_sort requires.
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The greatest dot product wins; on a tie the later centroid.
std::size_t nearest(const Vector& v, const std::vector<Vector>& centroids) {
    // Needs at least one centroid, since centroids[0] is read unconditionally.
    std::size_t best_index = 0;
    float best = dot(v, centroids[0]);
    for (std::size_t c = 1; c < centroids.size(); ++c) {
        const float d = dot(v, centroids[c]);
        if (d >= best) {
            best = d;
            best_index = c;
        }
    }
    return best_index;
}

// Drops the lightest centroid while it holds under 3% of the seeds' speech, one per pass. Masses
// are recomputed each time because the dropped centroid's seeds move to the remaining ones. With
// masses 50, 49 and 1 the limit is 3, so the third goes, and its second of speech counts for one
// of the other two in the next pass. The last centroid is never removed.
void prune(std::vector<Vector>& centroids, std::span<const std::size_t> seeds, std::span<const Vector> vectors,
           std::span<const float> durations) {
    while (centroids.size() >= 2) {
        std::vector<float> mass(centroids.size(), 0.0f);
        for (std::size_t s : seeds) mass[nearest(vectors[s], centroids)] += durations[s];
        float total = 0.0f;
        for (float m : mass) total += m;
        const float limit = min_mass_share * total;
        std::size_t smallest = 0;
        for (std::size_t c = 1; c < mass.size(); ++c)
            if (mass[c] < mass[smallest]) smallest = c;
        if (mass[smallest] >= limit) return;
        centroids.erase(centroids.begin() + static_cast<std::ptrdiff_t>(smallest));
    }
}

// Whether the seeds are all one voice, judged on their embeddings before centring. Centring takes
// out the meeting's own mean: with a single voice what is left is that voice's variation, whose
// halves are always dissimilar on average, so the merging would split one speaker into several.
bool single_voice(std::span<const std::size_t> seeds, std::span<const Vector> embeddings,
                  std::span<const float> durations) {
    std::vector<Vector> seed_vectors;
    // Needs at least one seed, and seeds of equal length. assign ensures both: its candidates have
    // non-empty centred vectors, which centered leaves only to embeddings of the common length.
    Vector direction(embeddings[seeds.front()].size(), 0.0f);
    for (std::size_t s : seeds) {
        Vector v = embeddings[s];
        normalise(v);
        const float w = weight_of(durations[s]);
        for (std::size_t j = 0; j < direction.size(); ++j) direction[j] += w * v[j];
        seed_vectors.push_back(std::move(v));
    }
    normalise(direction);
    float near = 0.0f;
    float total = 0.0f;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        const float w = weight_of(durations[seeds[k]]);
        total += w;
        if (dot(seed_vectors[k], direction) >= single_voice_similarity) near += w;
    }
    // Compares weight, not the number of seeds: with 100 seconds in total, 92 seconds near the
    // direction make one voice and 85 do not.
    return near >= single_voice_share * total;
}

}  // namespace

std::vector<Vector> centered(std::span<const Vector> embeddings, std::span<const float> durations) {
    std::vector<Vector> vectors(embeddings.begin(), embeddings.end());
    for (Vector& v : vectors) normalise(v);

    const auto first = std::find_if(vectors.begin(), vectors.end(), [](const Vector& v) { return !v.empty(); });
    // With no embeddings at all there is no dimension to average over, and the empty vectors go
    // back unchanged.
    if (first == vectors.end()) return vectors;
    const std::size_t d = first->size();

    Vector mean(d, 0.0f);
    float total_weight = 0.0f;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (vectors[i].size() != d) continue;
        const float w = weight_of(durations[i]);
        total_weight += w;
        for (std::size_t j = 0; j < d; ++j) mean[j] += w * vectors[i][j];
    }
    // total_weight is above zero here: the vector that set d takes part, with a weight of at least
    // min_weight_seconds.
    for (float& x : mean) x /= total_weight;

    for (Vector& v : vectors) {
        if (v.size() != d) {
            v.clear();
            continue;
        }
        for (std::size_t j = 0; j < d; ++j) v[j] -= mean[j];
        // Centring changes the lengths, so the vectors are scaled again to keep dot products equal
        // to cosines. A vector equal to the mean becomes zero and stays zero.
        normalise(v);
    }
    return vectors;
}

std::vector<std::vector<std::size_t>> merge(std::vector<float>& similarity, std::span<const std::size_t> seeds,
                                            std::size_t target, std::optional<float> threshold) {
    const std::size_t m = seeds.size();
    std::vector<std::vector<std::size_t>> members(m);
    std::vector<bool> active(m, true);
    for (std::size_t p = 0; p < m; ++p) members[p] = {seeds[p]};
    std::size_t active_count = m;
    // Positions in the matrix are seed positions, not segment numbers. A merged cluster lives on
    // at the lower of its two positions, and the row of the other is ignored from then on.
    auto at = [&](std::size_t a, std::size_t b) -> float& { return similarity[a * m + b]; };

    while (active_count > target) {
        float best = std::numeric_limits<float>::lowest();
        std::size_t best_a = unset;
        std::size_t best_b = unset;
        for (std::size_t a = 0; a < m; ++a) {
            if (!active[a]) continue;
            for (std::size_t b = a + 1; b < m; ++b) {
                // The strict comparison keeps the first pair found on a tie and never accepts NaN.
                if (active[b] && at(a, b) > best) {
                    best = at(a, b);
                    best_a = a;
                    best_b = b;
                }
            }
        }
        // Only NaN similarities are left: nothing can be said about the remaining clusters.
        if (best_a == unset) break;
        if (threshold && best < *threshold) break;

        const auto size_a = static_cast<float>(members[best_a].size());
        const auto size_b = static_cast<float>(members[best_b].size());
        for (std::size_t k = 0; k < m; ++k) {
            if (!active[k] || k == best_a || k == best_b) continue;
            // Weighting by member count keeps the entry equal to the average over all member
            // pairs. Sizes 2 and 1 with similarities 0.6 and 0.3 give (1.2 + 0.3) / 3 = 0.5. Both
            // mirrored cells are written because later lookups read either order.
            const float linked = (at(best_a, k) * size_a + at(best_b, k) * size_b) / (size_a + size_b);
            at(best_a, k) = linked;
            at(k, best_a) = linked;
        }
        members[best_a].insert(members[best_a].end(), members[best_b].begin(), members[best_b].end());
        members[best_b].clear();
        active[best_b] = false;
        --active_count;
    }

    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t p = 0; p < m; ++p)
        if (active[p]) clusters.push_back(std::move(members[p]));
    return clusters;
}

std::optional<Vector> centroids_of(std::span<const std::size_t> members, std::span<const Vector> vectors,
                                   std::span<const float> durations) {
    if (members.empty()) return std::nullopt;
    const std::size_t len = vectors[members.front()].size();
    Vector sum(len, 0.0f);
    for (std::size_t r : members) {
        const float w = weight_of(durations[r]);
        const Vector& v = vectors[r];
        for (std::size_t j = 0; j < len && j < v.size(); ++j) sum[j] += w * v[j];
    }
    normalise(sum);
    return sum;
}

// Labels 5, 2, 5 become 0, 1, 0: the new label is the position in `seen`.
std::vector<std::size_t> renumber(std::span<const std::size_t> labels) {
    std::vector<std::size_t> seen;
    std::vector<std::size_t> out;
    out.reserve(labels.size());
    for (std::size_t label : labels) {
        auto it = std::find(seen.begin(), seen.end(), label);
        if (it == seen.end()) {
            seen.push_back(label);
            // push_back may have moved the storage, so the iterator is taken afresh.
            it = seen.end() - 1;
        }
        out.push_back(static_cast<std::size_t>(it - seen.begin()));
    }
    return out;
}

std::vector<std::size_t> assign(std::span<const Vector> embeddings, std::span<const float> durations,
                                const Stop& stop) {
    if (embeddings.size() != durations.size())
        throw std::invalid_argument("cluster::assign: one duration per embedding is required");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};

    const auto* threshold = std::get_if<Stop::Threshold>(&stop.mode);
    // In automatic mode the target of 1 is a floor, and the threshold normally ends the merging
    // earlier.
    const std::size_t target =
        threshold ? 1 : std::max<std::size_t>(std::get<Stop::Count>(stop.mode).speakers, 1);

    const std::vector<Vector> vectors = centered(embeddings, durations);

    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < n; ++i)
        if (!vectors[i].empty() && durations[i] >= min_candidate_seconds) candidates.push_back(i);
    if (candidates.empty())
        for (std::size_t i = 0; i < n; ++i)
            if (!vectors[i].empty()) candidates.push_back(i);
    if (candidates.empty()) return std::vector<std::size_t>(n, 0);

    // Longest first, so the cut at max_seeds drops the shortest candidates. Equal durations keep
    // their order in the transcript.
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(durations[a]) > total_order_key(durations[b]);
    });
    const std::size_t m = std::min(candidates.size(), max_seeds);
    const std::span<const std::size_t> seeds(candidates.data(), m);
    // Uses the embeddings before centring, unlike the steps below. A fixed count skips this test,
    // since the caller has already decided how many speakers there are.
    if (threshold && single_voice(seeds, embeddings, durations)) return std::vector<std::size_t>(n, 0);

    std::vector<float> similarity(m * m, 0.0f);
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = a + 1; b < m; ++b) {
            const float s = dot(vectors[seeds[a]], vectors[seeds[b]]);
            similarity[a * m + b] = s;
            similarity[b * m + a] = s;
        }
    }

    const auto clusters =
        merge(similarity, seeds, target, threshold ? std::optional(threshold->similarity) : std::nullopt);
    std::vector<Vector> centroids;
    // Clusters returned by merge have at least one member, so the optional holds a value.
    for (const auto& members : clusters) centroids.push_back(*centroids_of(members, vectors, durations));

    if (threshold) prune(centroids, seeds, vectors, durations);

    std::vector<std::size_t> labels(n, unset);
    auto assign_nearest = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (!vectors[i].empty()) labels[i] = nearest(vectors[i], centroids);
    };
    // Two rounds of relabelling and recomputing centroids, now over all segments with a vector
    // instead of the seeds alone. A centroid that attracts nobody keeps its old value, so the
    // positions used as labels do not shift.
    for (int round = 0; round < 2; ++round) {
        assign_nearest();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            std::vector<std::size_t> members;
            for (std::size_t i = 0; i < n; ++i)
                if (labels[i] == c) members.push_back(i);
            if (auto centroid = centroids_of(members, vectors, durations)) centroids[c] = std::move(*centroid);
        }
    }
    assign_nearest();

    // Starting from the first known label gives leading segments without a vector the label of the
    // first one that has it. Labels (none, 3, none, 1) become 3, 3, 3, 1, and renumber turns them
    // into 0, 0, 0, 1.
    std::size_t last = unset;
    for (std::size_t i = 0; i < n && last == unset; ++i)
        if (!vectors[i].empty()) last = labels[i];
    for (std::size_t i = 0; i < n; ++i) {
        if (vectors[i].empty())
            labels[i] = last;
        else
            last = labels[i];
    }
    return renumber(labels);
}

}  // namespace cluster
