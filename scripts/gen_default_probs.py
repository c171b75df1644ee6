#!/usr/bin/env python3
"""Generates entropy/default_probs.cc: the default probability tables that
load_default_context writes into a frame context.

Usage:
  scripts/gen_default_probs.py [--stats FILE ...] [-o entropy/default_probs.cc]

Without statistics every table comes from the model formulas below (each
documented where it is defined). With --stats, each FILE is a dump written by
dump_counts (entropy/frame_context.h): lines

  <group> <flat context index> <count of symbol 0> <count of symbol 1> ...

(8-bit groups have two counts: decisions 0 and 1). Counts of all files are
summed; a context with at least MIN_SAMPLES decisions takes the observed
distribution, blended with the formula's as a prior worth PRIOR_WEIGHT
samples, so rare contexts stay close to the model. The 8-bit tables whose
values the format fixes (skip, new/global/near-vector, candidate index,
intra/inter, single/compound, and the partition tree of contexts 0..3 and
15) are never replaced.

Every CDF is written in tail form (cdf[i] = 32768 * P(symbol > i)), with every
symbol keeping at least 32/32768, the last entry 0 and the counter 0.
"""
import argparse
import math
import sys
from collections import defaultdict

MIN_SAMPLES = 50
PRIOR_WEIGHT = 20.0

# ---------------------------------------------------------------- helpers


def normalise(w):
    s = float(sum(w))
    return [x / s for x in w]


def cdf_tail(weights):
    """Tail-form CDF (without the counter) of a weight list; every symbol gets
    at least 32/32768."""
    n = len(weights)
    p = normalise(weights)
    spare = 32768 - 32 * n
    q = [32 + int(math.floor(x * spare)) for x in p]
    q[q.index(max(q))] += 32768 - sum(q)
    out, acc = [], 32768
    for x in q:
        acc -= x
        out.append(acc)
    assert out[-1] == 0
    return out


def prob8(p0):
    """8-bit probability of a 0 from a float probability."""
    return max(1, min(255, int(round(256.0 * p0))))


def sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x))


def logit(p):
    return math.log(p / (1.0 - p))


def nested(dims, fn, idx=()):
    if not dims:
        return fn(*idx)
    return [nested(dims[1:], fn, idx + (i,)) for i in range(dims[0])]


def flat_contexts(dims):
    total = 1
    for d in dims:
        total *= d
    return total


def unflatten(i, dims):
    idx = []
    for d in reversed(dims):
        idx.append(i % d)
        i //= d
    return tuple(reversed(idx))


# Trees: node i has children (t[2i], t[2i+1]); a negative child is the leaf
# -child - 1, a positive one a node index. The same shapes are in
# entropy/frame_context.cc.
TREE_CHAIN = lambda n: [x for i in range(n - 1) for x in (-(i + 1), i + 1 if i < n - 2 else -(n))]
TREE_BALANCED8 = [1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6, -7, -8]


def tree_node_probs(tree, weights):
    """8-bit probabilities of a tree's nodes (probability of the left branch)."""
    nodes = len(tree) // 2

    def mass(child):
        if child < 0:
            return weights[-child - 1]
        return mass(tree[2 * child]) + mass(tree[2 * child + 1])

    out = []
    for i in range(nodes):
        l, r = mass(tree[2 * i]), mass(tree[2 * i + 1])
        out.append(prob8(l / (l + r)) if l + r > 0 else 128)
    return out


def tree_weights(tree, node_probs, nsym):
    """Leaf probabilities of a tree from its node probabilities."""
    w = [0.0] * nsym

    def walk(node, mass):
        for side in (0, 1):
            p = node_probs[node] / 256.0
            m = mass * (p if side == 0 else 1 - p)
            child = tree[2 * node + side]
            if child < 0:
                w[-child - 1] += m
            else:
                walk(child, m)

    walk(0, 1.0)
    return w


# ---------------------------------------------------------------- statistics

stats = defaultdict(dict)  # group -> flat index -> counts


def load_stats(paths):
    for path in paths:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                name, idx, counts = parts[0], int(parts[1]), [int(x) for x in parts[2:]]
                old = stats[name].get(idx)
                stats[name][idx] = counts if old is None else [a + b for a, b in zip(old, counts)]


def blend(group, flat, prior):
    """Distribution for one context: statistics blended with the prior."""
    counts = stats.get(group, {}).get(flat)
    if counts is None or sum(counts) < MIN_SAMPLES or len(counts) != len(prior):
        return prior
    pr = normalise(prior)
    total = float(sum(counts))
    return [(c + PRIOR_WEIGHT * p) / (total + PRIOR_WEIGHT) for c, p in zip(counts, pr)]


# ---------------------------------------------------------------- models

INTRA_MODES = 13
# dc v h d45 d135 d111 d157 d203 d67 smooth smooth_v smooth_h paeth
Y_MODE_WEIGHT = [10, 5, 5, 1.5, 2, 1.5, 1.5, 1.5, 1.5, 6, 3, 3, 4]
UV_MODE_WEIGHT = [10, 3, 3, 1, 1, 1, 1, 1, 1, 4, 2, 2, 2]
DEFAULT_INTRA_KIND = [0, 1, 2, 0, 3, 1, 2, 2, 1, 3, 1, 2, 3]
TX_SET_MEMBERS = [[0], [0, 9], [0, 1, 2, 3, 9], [0, 1, 2, 3, 9, 10, 11],
                  list(range(12)), list(range(16))]
INTRA_SLOT_SETS = [1, 2, 3]
INTER_SLOT_SETS = [1, 2, 4, 5]

# Partition tree: the fixed values of contexts 0..3 and 15; the others
# interpolate in the logit domain: node k of context 4 (L - 1) + b is
# logit(v[b][k]) + (L - 1) / 3 * (logit(v15[k]) - logit(v3[k])), where v[b]
# is context b of the 8x8 level.
PARTITION_TREE_FIXED = {0: [199, 122, 141], 1: [147, 63, 159], 2: [148, 133, 118], 3: [121, 104, 114],
                        15: [10, 7, 6]}


def partition_tree(ctx):
    if ctx in PARTITION_TREE_FIXED:
        return PARTITION_TREE_FIXED[ctx]
    level, bits = ctx // 4, ctx % 4
    out = []
    for k in range(3):
        base = logit(PARTITION_TREE_FIXED[bits][k] / 256.0)
        slope = logit(PARTITION_TREE_FIXED[15][k] / 256.0) - logit(PARTITION_TREE_FIXED[3][k] / 256.0)
        out.append(prob8(sigmoid(base + level / 3.0 * slope)))
    return out


PARTITION_TREE = [-1, 1, -2, 2, -3, -4]


def partition_weights(ctx):
    return tree_weights(PARTITION_TREE, partition_tree(ctx), 4)


def coef_head_weights(size_class, plane_type, ref_type, band, ctx, first):
    """Head tokens from three logistic models: the coefficient is non-zero,
    its magnitude is one (given non-zero), it is the last one (given
    non-zero). Larger contexts (busier neighbours) mean more and larger
    coefficients; later bands fewer and more often the last; chroma and inter
    blocks carry less energy. The first token also carries the probability
    that the block has no coefficients at all."""
    nz = sigmoid(-0.5 + 0.8 * ctx - 0.35 * band - 0.4 * plane_type - 0.3 * ref_type + 0.1 * size_class)
    one = sigmoid(1.1 - 0.45 * ctx + 0.1 * band)
    last = sigmoid(-1.6 + 0.35 * band - 0.35 * ctx - 0.2 * size_class + 0.3 * plane_type)
    w = [1 - nz, nz * one * last, nz * one * (1 - last), nz * (1 - one) * last, nz * (1 - one) * (1 - last)]
    if not first:
        return w
    empty = sigmoid(0.3 - 1.1 * ctx + 0.6 * plane_type + 0.5 * ref_type - 0.3 * size_class)
    return [empty] + [(1 - empty) * x for x in w]


CAT_BASE = [5, 7, 11, 19, 35, 67]
CAT_BITS = [1, 2, 3, 4, 5, 14]


def coef_tail_weights(size_class, plane_type, ref_type, band, ctx):
    """Magnitudes of two and more follow a power law m^-a; the token of a
    category collects its whole range. Busy contexts and low bands have
    heavier tails."""
    a = 2.7 - 0.22 * ctx + 0.08 * band + 0.15 * plane_type - 0.1 * size_class
    mass = lambda lo, hi: sum(m ** -a for m in range(lo, hi))
    w = [mass(2, 3), mass(3, 4), mass(4, 5)]
    for base, bits in zip(CAT_BASE, CAT_BITS):
        w.append(mass(base, base + (1 << bits)) if bits < 14 else mass(base, base + 4096))
    return w


def kf_y_mode_weights(above, left, mode):
    w = Y_MODE_WEIGHT[mode]
    if mode == above:
        w *= 2.5
    if mode == left:
        w *= 2.5
    return w


def y_mode_weights(group):
    # Larger blocks are flatter: more DC and smooth, fewer directions.
    return [w * (1 + 0.15 * group if m in (0, 9, 10, 11) else 1) for m, w in enumerate(Y_MODE_WEIGHT)]


def uv_mode_weights(y_mode):
    return [w * (6 if m == y_mode else 1) for m, w in enumerate(UV_MODE_WEIGHT)]


def tx_size_weights(ctx_index):
    # ctx_index = 2 c + ctx with c + 2 square sizes; neighbours with large
    # transforms (ctx 1) favour the largest size.
    c, ctx = ctx_index // 2, ctx_index % 2
    n = c + 2
    ratio = 2.0 if ctx else 1.4
    return [ratio ** s for s in range(n)]


def palette_size_weights(ctx):
    return [math.exp(-k * (0.6 - 0.03 * ctx)) for k in range(7)]


# Colour-index contexts 0..4 (edge, all three neighbours differ, two agree,
# left and above agree, all agree): the colour in front of the order is the
# more likely the more neighbours agree.
PALETTE_COLOR_RATIO = [0.35, 0.5, 0.3, 0.15, 0.08]


def palette_color_weights(size_minus2, ctx):
    return [PALETTE_COLOR_RATIO[ctx] ** k for k in range(size_minus2 + 2)]


def intra_tx_type_weights(slot, size, mode):
    members = TX_SET_MEMBERS[INTRA_SLOT_SETS[slot]]
    out = []
    for kind in members:
        if kind == DEFAULT_INTRA_KIND[mode]:
            out.append(6.0)
        elif kind == 0:
            out.append(4.0)
        elif kind == 9:
            out.append(0.5 + 0.5 * (size == 0))
        else:
            out.append(1.0)
    return out


def inter_tx_type_weights(slot, size):
    members = TX_SET_MEMBERS[INTER_SLOT_SETS[slot]]
    return [8.0 if k == 0 else 1.5 if k == 9 else 1.0 for k in members]


COMPOUND_MODE_WEIGHT = [6, 2, 2, 2, 1, 1, 1, 3]


def compound_mode_weights(ctx):
    # Higher contexts (more zero or no candidates) move weight to new vectors.
    return [w * (1 + 0.15 * ctx if m in (2, 3, 7) else 1) for m, w in enumerate(COMPOUND_MODE_WEIGHT)]


def interp_weights(ctx):
    f = ctx % 4
    if f == 3:
        return [4, 2, 2]
    return [6 if k == f else 1 for k in range(3)]


MV_CLASS_WEIGHT = [0.55 ** k for k in range(11)]

# ---------------------------------------------------------------- table list
# (group name, C array name, dims, kind, model): kind "cdf" with the slot size
# or "p8". The model returns weights (cdf) or an 8-bit value (p8).

TABLES = []


def cdf_table(group, dims, slot, model, nsym=None):
    TABLES.append(dict(group=group, dims=dims, kind="cdf", slot=slot, model=model))


def p8_table(group, dims, model, fixed=False):
    TABLES.append(dict(group=group, dims=dims, kind="p8", model=model, fixed=fixed))


cdf_table("partition", [16], 5, partition_weights)
cdf_table("coef_head", [4, 2, 2, 6, 6], 13,
          lambda s, p, r, b, c: coef_head_weights(s, p, r, b, c, b == 0))
cdf_table("coef_tail", [4, 2, 2, 6, 6], 13, coef_tail_weights)
p8_table("newmv", [7], lambda i: [155, 116, 94, 32, 96, 56, 30][i], fixed=True)
p8_table("globalmv", [2], lambda i: [45, 13][i], fixed=True)
p8_table("nearmv", [9], lambda i: [178, 212, 135, 244, 203, 122, 128, 128, 128][i], fixed=True)
p8_table("drl", [5], lambda i: [119, 128, 189, 134, 128][i], fixed=True)
cdf_table("compound_mode", [7], 9, compound_mode_weights)
cdf_table("compound_type", [22], 4, lambda s: [0.6, 0.25, 0.15])
cdf_table("interintra_mode", [4], 5, lambda g: [0.3, 0.25, 0.25, 0.2])
p8_table("interintra", [4], lambda g: 200)
p8_table("wedge_interintra", [22], lambda s: 150)
cdf_table("motion_mode", [22], 4, lambda s: [0.75, 0.15, 0.1])
p8_table("obmc", [22], lambda s: 200)
p8_table("intra_inter", [4], lambda i: [6, 97, 151, 205][i], fixed=True)
p8_table("comp_inter", [5], lambda i: [190, 156, 91, 77, 22][i], fixed=True)
# Five-valued reference contexts run from "neighbours point to the 1 branch"
# (0) to "neighbours point to the 0 branch" (4); count contexts 0..2 likewise.
p8_table("comp_dir", [5], lambda c: 100 + 15 * c)
p8_table("uni_comp_ref", [3, 3], lambda c, k: 60 + 70 * c)
p8_table("comp_fwd_ref", [5, 3], lambda c, k: 30 + 50 * c)
p8_table("comp_bwd_ref", [5, 2], lambda c, k: 60 + 35 * c)
p8_table("single_ref", [5, 6], lambda c, k: 30 + 50 * c)
cdf_table("palette_y_size", [10], 8, palette_size_weights)
cdf_table("palette_uv_size", [10], 8, palette_size_weights)
cdf_table("palette_y_color", [7, 5], 9, palette_color_weights)
cdf_table("palette_uv_color", [7, 5], 9, palette_color_weights)
cdf_table("seg_id", [], 9, lambda: [1.0] * 8)
p8_table("seg_pred", [3], lambda c: [192, 128, 64][c])
cdf_table("y_mode", [4], 14, y_mode_weights)
cdf_table("uv_mode", [13], 14, uv_mode_weights)
cdf_table("interp_filter", [16], 4, interp_weights)
cdf_table("kf_y_mode", [13, 13], 14, lambda a, l: [kf_y_mode_weights(a, l, m) for m in range(13)])
cdf_table("tx_size", [6], 5, tx_size_weights)
cdf_table("delta_q", [], 5, lambda: [0.7, 0.15, 0.08, 0.07])
cdf_table("delta_lf", [], 5, lambda: [0.7, 0.15, 0.08, 0.07])
# Transform split: less splitting next to large transforms (low contexts).
p8_table("tx_split", [16], lambda c: max(60, 200 - 12 * (c % 3) - 4 * (c // 3)))
p8_table("skip", [3], lambda i: [192, 128, 64][i], fixed=True)
cdf_table("intra_tx_type", [3, 4, 13], 17, intra_tx_type_weights)
cdf_table("inter_tx_type", [4, 4], 17, inter_tx_type_weights)
p8_table("restore_type_tree", [2], lambda i: [96, 128][i])

# Motion vectors: [context][component] fields.
cdf_table("mv_joints", [3], 5, lambda c: [0.3, 0.2, 0.15, 0.35])
p8_table("mv_sign", [3, 2], lambda c, k: 128)
cdf_table("mv_classes", [3, 2], 12, lambda c, k: MV_CLASS_WEIGHT)
p8_table("mv_class0", [3, 2], lambda c, k: 180)
p8_table("mv_bits", [3, 2, 10], lambda c, k, i: min(250, 128 + 12 * i))
cdf_table("mv_class0_fp", [3, 2, 2], 5, lambda c, k, i: [0.3, 0.25, 0.25, 0.2])
cdf_table("mv_fp", [3, 2], 5, lambda c, k: [0.28, 0.26, 0.24, 0.22])
p8_table("mv_class0_hp", [3, 2], lambda c, k: 160)
p8_table("mv_hp", [3, 2], lambda c, k: 128)

# Tree forms (derived from the weights of their CDF groups; segment id's
# tree from the segment distribution).
TREES = [
    ("partition_tree", "partition", [16], PARTITION_TREE, 4),
    ("compound_mode_tree", "compound_mode", [7], TREE_BALANCED8, 8),
    ("interintra_mode_tree", "interintra_mode", [4], TREE_CHAIN(4), 4),
    ("motion_mode_tree", "motion_mode", [22], TREE_CHAIN(3), 3),
    ("seg_tree", "seg_id", [], TREE_BALANCED8, 8),
    ("mv_joints_tree", "mv_joints", [3], TREE_CHAIN(4), 4),
    ("mv_classes_tree", "mv_classes", [3, 2], TREE_CHAIN(11), 11),
    ("mv_class0_fp_tree", "mv_class0_fp", [3, 2, 2], TREE_CHAIN(4), 4),
    ("mv_fp_tree", "mv_fp", [3, 2], TREE_CHAIN(4), 4),
]

# ---------------------------------------------------------------- output


def table_values(t):
    dims, model, group = t["dims"], t["model"], t["group"]
    n = flat_contexts(dims)
    values = []
    for i in range(n):
        idx = unflatten(i, dims)
        if t["kind"] == "cdf":
            w = model(*idx)
            w = blend(group, i, w)
            cdf = cdf_tail(w)
            values.append(cdf + [0] * (t["slot"] - len(cdf)))
        else:
            p = model(*idx)
            counts = None if t.get("fixed") else stats.get(group, {}).get(i)
            if counts is not None and len(counts) == 2 and sum(counts) >= MIN_SAMPLES:
                prior = p / 256.0
                p = prob8((counts[0] + PRIOR_WEIGHT * prior) / (sum(counts) + PRIOR_WEIGHT))
            values.append(p)
    return values


def weights_of(group, flat):
    t = next(t for t in TABLES if t["group"] == group)
    idx = unflatten(flat, t["dims"])
    return blend(group, flat, t["model"](*idx))


def fmt_array(name, ctype, dims, values, inner=None):
    shape = "".join("[%d]" % d for d in dims) + ("[%d]" % inner if inner else "")
    lines = ["static const %s %s%s = {" % (ctype, name, shape)]
    per_line = 16
    flat = []
    for v in values:
        flat.extend(v if isinstance(v, list) else [v])
    for i in range(0, len(flat), per_line):
        lines.append("    " + ", ".join(str(x) for x in flat[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


# Where each group goes in frame_context: a plain member, or a field of the
# motion-vector records (copied in loops).
MV_FIELDS = {
    "mv_joints": "fc->mv[c].joints",
    "mv_sign": "fc->mv[c].comps[k].sign",
    "mv_classes": "fc->mv[c].comps[k].classes",
    "mv_class0": "fc->mv[c].comps[k].class0",
    "mv_bits": "fc->mv[c].comps[k].bits",
    "mv_class0_fp": "fc->mv[c].comps[k].class0_fp",
    "mv_fp": "fc->mv[c].comps[k].fp",
    "mv_class0_hp": "fc->mv[c].comps[k].class0_hp",
    "mv_hp": "fc->mv[c].comps[k].hp",
    "mv_joints_tree": "fc->mv_tree[c].joints",
    "mv_classes_tree": "fc->mv_tree[c].classes[k]",
    "mv_class0_fp_tree": "fc->mv_tree[c].class0_fp[k]",
    "mv_fp_tree": "fc->mv_tree[c].fp[k]",
}


def copy_code(name, arr, ctype, dims, inner):
    if name not in MV_FIELDS:
        return ("  static_assert(sizeof(fc->%s) == sizeof(%s));\n"
                "  std::memcpy(fc->%s, %s, sizeof(%s));" % (name, arr, name, arr, arr))
    dest = MV_FIELDS[name]
    if len(dims) == 1:
        loop = "  for (int c = 0; c < %d; ++c) " % dims[0]
        src = "%s[c]" % arr
    else:
        loop = "  for (int c = 0; c < %d; ++c)\n    for (int k = 0; k < %d; ++k) " % (dims[0], dims[1])
        src = "%s[c][k]" % arr
    scalar = (len(dims) == 2 and inner is None) or (len(dims) == 1 and inner is None)
    if scalar:
        return loop + "%s = %s;" % (dest, src)
    return loop + "std::memcpy(&%s, &%s, sizeof(%s));" % (dest, src, dest)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stats", action="append", default=[])
    ap.add_argument("-o", "--output", default="entropy/default_probs.cc")
    args = ap.parse_args()
    load_stats(args.stats)

    out = []
    out.append("// Generated by scripts/gen_default_probs.py%s; do not edit by hand."
               % (" from statistics" if args.stats else " from its model formulas"))
    out.append("// Default probability tables of the frame context (tail-form CDFs with the")
    out.append("// counter 0, and 8-bit probabilities of a 0).")
    out.append("#include <cstring>\n")
    out.append('#include "entropy/frame_context.h"\n')
    out.append("namespace zeb {\n")
    copies = []
    for t in TABLES:
        vals = table_values(t)
        arr = "default_" + t["group"]
        if t["kind"] == "cdf":
            out.append(fmt_array(arr, "uint16_t", t["dims"], vals, t["slot"]))
            copies.append(copy_code(t["group"], arr, "uint16_t", t["dims"], t["slot"]))
        else:
            out.append(fmt_array(arr, "uint8_t", t["dims"], vals))
            copies.append(copy_code(t["group"], arr, "uint8_t", t["dims"], None))
        out.append("")
    for name, group, dims, tree, nsym in TREES:
        vals = []
        for i in range(flat_contexts(dims)):
            w = weights_of(group, i)
            if name == "partition_tree" and (i in PARTITION_TREE_FIXED or not stats.get(group, {}).get(i)):
                vals.append(partition_tree(i))
            else:
                vals.append(tree_node_probs(tree, w))
        arr = "default_" + name
        out.append(fmt_array(arr, "uint8_t", dims, vals, nsym - 1))
        copies.append(copy_code(name, arr, "uint8_t", dims, nsym - 1))
        out.append("")
    out.append("void load_default_context(frame_context* fc) {")
    out.append("  std::memset(fc, 0, sizeof(*fc));")
    out.extend(copies)
    out.append("  fc->initialized = 1;")
    out.append("}\n")
    out.append("}  // namespace zeb")
    text = "\n".join(out) + "\n"
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
