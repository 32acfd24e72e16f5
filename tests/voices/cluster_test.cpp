#include "voices/cluster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace {

using cluster::Stop;
using cluster::Vector;
using Labels = std::vector<std::size_t>;
using testing::ElementsAre;
using testing::FloatNear;
using testing::Pointwise;

const Stop automatic = Stop::Threshold{0.0f};

// Unit vector along axis `axis` of `dim` dimensions plus a little seeded noise.
Vector voice(std::size_t axis, std::size_t dim, std::mt19937& rng, float noise = 0.05f) {
    std::normal_distribution<float> n(0.0f, noise);
    Vector v(dim);
    for (auto& x : v) x = n(rng);
    v[axis] += 1.0f;
    return v;
}

TEST(ClusterAssign, TrivialInputs) {
    struct Case {
        const char* name;
        std::vector<Vector> embeddings;
        std::vector<float> durations;
        Stop stop;
        Labels expected;
    };
    const std::vector<Case> cases = {
        {"no segments", {}, {}, automatic, {}},
        {"every embedding empty", {{}, {}, {}}, {1, 2, 3}, automatic, {0, 0, 0}},
        {"one candidate", {{1, 0}, {}}, {2, 2}, Stop::Count{3}, {0, 0}},
        {"count 0 is count 1", {{1, 0}, {0, 1}, {-1, 0}}, {2, 2, 2}, Stop::Count{0}, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster::assign(c.embeddings, c.durations, c.stop), c.expected) << c.name;
}

TEST(ClusterAssign, SeparatesVoicesAndNumbersByFirstAppearance) {
    std::mt19937 rng(7);
    // Speaker B talks first; labels still start at 0 with the first segment.
    const std::vector<std::size_t> speaker = {1, 0, 1, 2, 0, 0, 2, 1, 2, 0, 1};
    std::vector<Vector> embeddings;
    std::vector<float> durations;
    for (std::size_t s : speaker) {
        embeddings.push_back(voice(s, 16, rng));
        durations.push_back(3.0f);
    }
    const Labels expected = {0, 1, 0, 2, 1, 1, 2, 0, 2, 1, 0};
    EXPECT_EQ(cluster::assign(embeddings, durations, automatic), expected);
    EXPECT_EQ(cluster::assign(embeddings, durations, Stop::Count{3}), expected);
    // Short segments only: they become the candidates and are still told apart.
    std::vector<float> short_durations(durations.size(), 0.8f);
    EXPECT_EQ(cluster::assign(embeddings, short_durations, Stop::Count{3}), expected);
}

TEST(ClusterAssign, SegmentsWithoutUsableEmbeddingInheritTheEarlierLabel) {
    std::mt19937 rng(3);
    const Vector a1 = voice(0, 8, rng), a2 = voice(0, 8, rng), b1 = voice(1, 8, rng), b2 = voice(1, 8, rng);
    const Vector other_length = {1, 0, 0};
    // Leading segments without an embedding take the first labelled segment's label; later ones
    // the nearest earlier one's; an embedding of another length counts as none.
    const std::vector<Vector> embeddings = {{}, {}, b1, a1, {}, other_length, b2, {}, a2};
    const std::vector<float> durations(embeddings.size(), 2.0f);
    EXPECT_EQ(cluster::assign(embeddings, durations, Stop::Count{2}), (Labels{0, 0, 0, 1, 1, 1, 0, 0, 1}));
}

TEST(ClusterAssign, PrunesSmallClustersInAutomaticModeOnly) {
    std::mt19937 rng(11);
    std::vector<Vector> embeddings;
    std::vector<float> durations;
    for (int i = 0; i < 10; ++i) {
        embeddings.push_back(voice(0, 8, rng));
        durations.push_back(5.0f);
        embeddings.push_back(voice(1, 8, rng));
        durations.push_back(5.0f);
    }
    // 1.2 s of 101.2 s of seed speech: under 3%.
    embeddings.push_back(voice(2, 8, rng));
    durations.push_back(1.2f);

    const auto pruned = cluster::assign(embeddings, durations, automatic);
    EXPECT_EQ(std::set<std::size_t>(pruned.begin(), pruned.end()).size(), 2u);
    const auto fixed = cluster::assign(embeddings, durations, Stop::Count{3});
    EXPECT_EQ(fixed.back(), 2u);

    // No segment reaches 1.2 s, so all are seeds. A second voice in five segments of no length
    // holds no speech: its 0.1 s floor weighs in the centroids, not in the mass.
    std::vector<Vector> silent_voice(10, Vector{1, 0});
    silent_voice.resize(15, Vector{0, 1});
    std::vector<float> silent_durations(10, 1.0f);
    silent_durations.resize(15, 0.0f);
    EXPECT_EQ(cluster::assign(silent_voice, silent_durations, automatic), Labels(15, 0));
    EXPECT_EQ(cluster::assign(silent_voice, silent_durations, Stop::Count{2}).back(), 1u);
}

TEST(ClusterAssign, PruningRemovesTheEarlierOfEquallySmallClustersAndCountsSeedsOnly) {
    // Voice A holds 95 s of the seed speech, B and C one seed of 2.5 s each: both under 3% and
    // equally small. B, the earlier centroid, goes first and its seed is nearer A; C, still
    // under 3% on its own, goes next, and everything is A. Removing C first would hand its seed
    // to B, which would then hold 5 s and stay. C's three short segments are no seeds and add
    // nothing to its mass.
    const Vector a = {1, 0, 0}, b = {0.7f, -0.9f, 0.7f}, c = {0.6f, 0.8f, 0.3f};
    std::vector<Vector> embeddings(19, a);
    std::vector<float> durations(19, 5.0f);
    for (const auto& [voice, seconds] : {std::pair{b, 2.5f}, {c, 2.5f}, {c, 1.0f}, {c, 1.0f}, {c, 1.0f}}) {
        embeddings.push_back(voice);
        durations.push_back(seconds);
    }
    EXPECT_EQ(cluster::assign(embeddings, durations, automatic), Labels(embeddings.size(), 0));
    // Without the pruning the three voices stay apart.
    const Labels three = cluster::assign(embeddings, durations, Stop::Count{3});
    EXPECT_EQ(std::set<std::size_t>(three.begin(), three.end()).size(), 3u);
}

TEST(ClusterAssign, OneVoiceStaysOneSpeakerInAutomaticMode) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> seconds(1.0f, 10.0f);
    std::vector<Vector> one;
    std::vector<float> durations;
    // Segments of one voice about as close to their common direction as the shipped model puts
    // them (cosine 0.95 or so).
    for (int i = 0; i < 24; ++i) {
        one.push_back(voice(0, 32, rng, 0.05f));
        durations.push_back(seconds(rng));
    }
    // Centred, one voice's segments are only its own variation; split in two halves, they are
    // dissimilar on average, and the merging alone would report several speakers.
    EXPECT_EQ(cluster::assign(one, durations, automatic), Labels(one.size(), 0));
    // A fixed count is still obeyed.
    const auto two = cluster::assign(one, durations, Stop::Count{2});
    EXPECT_EQ(std::set<std::size_t>(two.begin(), two.end()).size(), 2u);

    // A second voice with a sixth of the speech is not folded into the first.
    std::vector<Vector> mixed = one;
    std::vector<float> mixed_durations = durations;
    Labels expected(one.size(), 0);
    for (std::size_t i = 0; i < 5; ++i) {
        mixed.insert(mixed.begin() + 3 + 4 * i, voice(1, 32, rng, 0.05f));
        mixed_durations.insert(mixed_durations.begin() + 3 + 4 * i, 6.0f);
        expected.insert(expected.begin() + 3 + 4 * i, 1);
    }
    EXPECT_EQ(cluster::assign(mixed, mixed_durations, automatic), expected);
}

TEST(ClusterAssign, RefinesTheCentroidsTwiceBeforeTheFinalAssignment) {
    // Two seeds (the long segments 7 and 9) and short segments around the circle: every
    // refinement round moves the boundary between the two speakers over by one segment. No
    // refinement would label segments 1 and 6 like segment 9, one round segment 1, two rounds
    // neither, and a third round would move segment 5 as well.
    const std::vector<Vector> embeddings = {{0.174f, 0.985f}, {-0.985f, 0.174f}, {-0.866f, 0.5f}, {0.94f, 0.342f},
                                            {0.0f, 1.0f},     {-1.0f, 0.0f},     {-0.94f, 0.342f}, {0.985f, -0.174f},
                                            {-0.342f, -0.94f}, {0.5f, -0.866f}};
    const std::vector<float> durations = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 2.0f, 0.5f, 4.0f};
    EXPECT_EQ(cluster::assign(embeddings, durations, Stop::Count{2}), (Labels{0, 0, 0, 0, 0, 1, 0, 0, 1, 1}));
}

TEST(ClusterAssign, EquallyNearSegmentGoesToTheLaterCentroid) {
    // ±x voices are mirror images about the plane of z, so z is exactly as near to both.
    const Vector x = {1, 0, 0}, minus_x = {-1, 0, 0}, z = {0, 0, 1};
    const std::vector<Vector> embeddings = {x, x, x, minus_x, minus_x, minus_x, z};
    const std::vector<float> durations = {2, 2, 2, 2, 2, 2, 0.5f};
    EXPECT_EQ(cluster::assign(embeddings, durations, Stop::Count{2}), (Labels{0, 0, 0, 1, 1, 1, 1}));
}

TEST(ClusterAssign, AtMost800SeedsAndTiesAtTheCutKeepLowerIndices) {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<Vector> embeddings(801, Vector(128));
    for (auto& v : embeddings)
        for (auto& x : v) x = n(rng);
    // With a count this large nothing merges: a seed keeps a cluster of its own, and the one
    // segment left out joins the cluster of another. Left out must be the last segment, not the
    // first or any other of the equally long ones.
    const std::vector<float> durations(801, 2.0f);
    const auto labels = cluster::assign(embeddings, durations, Stop::Count{10000});
    EXPECT_EQ(std::set<std::size_t>(labels.begin(), labels.end()).size(), 800u);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), labels[800]), 2);
}

TEST(ClusterAssign, NonFiniteInputGivesOneLabelPerSegment) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Vector> embeddings = {{nan, 1}, {1, 0}, {inf, 0}, {0, 1}, {nan, nan}, {-1, 0}};
    const std::vector<float> durations = {2, nan, 3, inf, 2, -1};
    for (const Stop& stop : {automatic, Stop{Stop::Count{2}}, Stop{Stop::Count{9}}}) {
        const auto labels = cluster::assign(embeddings, durations, stop);
        ASSERT_EQ(labels.size(), embeddings.size());
        EXPECT_EQ(labels[0], 0u);
        for (std::size_t l : labels) EXPECT_LT(l, labels.size());
    }
}

TEST(ClusterAssign, ListsOfDifferentLengthAreRefused) {
    const std::vector<Vector> embeddings = {{1, 0}};
    const std::vector<float> durations = {1, 2};
    EXPECT_THROW(cluster::assign(embeddings, durations, automatic), std::invalid_argument);
}

TEST(ClusterCentered, WeightsByDurationAndDropsOtherLengths) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto unit = [](float x, float y) {
        const float len = std::sqrt(x * x + y * y);
        return Vector{x / len, y / len};
    };
    // Normalised: (1,0) weighing 1, (0,1) weighing 3, (0,-1) weighing 1 → mean (0.2, 0.4). The
    // vector of another length and the empty one count for nothing and come out empty.
    const auto out = cluster::centered(std::vector<Vector>{{2, 0}, {0, 3}, {0, -1}, {1, 1, 1}, {}},
                                       std::vector<float>{1, 3, 1, 9, 9});
    EXPECT_THAT(out[0], Pointwise(FloatNear(1e-6f), unit(0.8f, -0.4f)));
    EXPECT_THAT(out[1], Pointwise(FloatNear(1e-6f), unit(-0.2f, 0.6f)));
    EXPECT_THAT(out[2], Pointwise(FloatNear(1e-6f), unit(-0.2f, -1.4f)));
    EXPECT_TRUE(out[3].empty());
    EXPECT_TRUE(out[4].empty());
    // A NaN, zero, negative or tiny duration weighs 0.1: mean (0.1, 0) / 2.1.
    for (float floored : {nan, 0.0f, -5.0f, 0.05f}) {
        const auto centred =
            cluster::centered(std::vector<Vector>{{1, 0}, {0, 1}, {0, -1}}, std::vector<float>{floored, 1, 1});
        EXPECT_THAT(centred[1], Pointwise(FloatNear(1e-6f), unit(-0.1f / 2.1f, 1))) << floored;
    }
}

TEST(ClusterCentroid, WeighsMembersByDurationWithAFloor) {
    const std::vector<Vector> vectors = {{1, 0}, {0, 1}, {0, 0}};
    const std::vector<float> durations = {0.0f, 2.0f, 1.0f};
    const std::vector<std::size_t> both = {0, 1};
    const float len = std::sqrt(0.01f + 4.0f);
    EXPECT_THAT(*cluster::centroids_of(both, vectors, durations),
                Pointwise(FloatNear(1e-6f), Vector{0.1f / len, 2.0f / len}));
    const std::vector<std::size_t> zero = {2};
    EXPECT_THAT(*cluster::centroids_of(zero, vectors, durations), ElementsAre(0.0f, 0.0f));
    EXPECT_FALSE(cluster::centroids_of({}, vectors, durations));
}

// Similarities of m seeds given as the upper triangle, row by row.
std::vector<float> matrix(std::size_t m, std::initializer_list<float> upper) {
    std::vector<float> s(m * m, 0.0f);
    auto it = upper.begin();
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b, ++it) s[a * m + b] = s[b * m + a] = *it;
    return s;
}

TEST(ClusterMerge, RowMajorTiesAverageLinkageAndThreshold) {
    using Clusters = std::vector<std::vector<std::size_t>>;
    struct Case {
        const char* name;
        std::size_t m;
        std::vector<float> similarity;
        std::size_t target;
        std::optional<float> threshold;
        Clusters expected;
    };
    // Seeds are named 10, 11, … so that members show which positions they came from.
    const std::vector<Case> cases = {
        {"equal best pairs: the first in row-major order", 4, matrix(4, {0.9f, 0, 0, 0, 0, 0.9f}), 3, {},
         {{10, 11}, {12}, {13}}},
        // After {0,1}: to 2 (0.8+0.1)/2 = 0.45, to 3 (0.5+0.3)/2 = 0.4 (complete linkage picks 3).
        {"average, not complete linkage", 4, matrix(4, {0.9f, 0.8f, 0.5f, 0.1f, 0.3f, 0}), 2, {},
         {{10, 11, 12}, {13}}},
        // After {0,1}: to 2 (0.8+0)/2 = 0.4, to 3 (0.6+0.3)/2 = 0.45 (single linkage picks 2).
        {"average, not single linkage", 4, matrix(4, {0.9f, 0.8f, 0.6f, 0, 0.3f, 0}), 2, {}, {{10, 11, 13}, {12}}},
        // {0,1,2} to 3 weighs by members: (0.6·2 + 0·1)/3 = 0.4 beats 3–4 at 0.35.
        {"linkage weighs by member counts", 5,
         matrix(5, {0.95f, 0.9f, 0.6f, 0, 0.9f, 0.6f, 0, 0, 0, 0.35f}), 2, {}, {{10, 11, 12, 13}, {14}}},
        {"threshold stops the merging", 3, matrix(3, {0.9f, -0.1f, -0.2f}), 1, 0.0f, {{10, 11}, {12}}},
        {"a best similarity equal to the threshold still merges", 3, matrix(3, {0.0f, -0.1f, -0.2f}), 1, 0.0f,
         {{10, 11}, {12}}},
        {"a fixed count merges below any threshold", 3, matrix(3, {0.9f, -0.1f, -0.2f}), 1, {}, {{10, 11, 12}}},
        {"nothing to merge", 2, matrix(2, {0.9f}), 2, {}, {{10}, {11}}},
    };
    for (auto c : cases) {
        std::vector<std::size_t> seeds(c.m);
        for (std::size_t i = 0; i < c.m; ++i) seeds[i] = 10 + i;
        EXPECT_EQ(cluster::merge(c.similarity, seeds, c.target, c.threshold), c.expected) << c.name;
    }
}

TEST(ClusterRenumber, ByFirstAppearance) {
    EXPECT_EQ(cluster::renumber(Labels{4, 4, 2, 7, 2, 0}), (Labels{0, 0, 1, 2, 1, 3}));
}

}  // namespace
