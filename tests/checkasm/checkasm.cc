// Usage: checkasm [--bench] [--seed N]
// Lists every family and slot with the forms it takes at each level of the
// processor, checks each SIMD form against the portable form, and says
// which slots have no SIMD form. Exit code 1 on any failure.
#include "checkasm/checkasm.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "platform/cpu.h"

namespace zeb::checkasm {
namespace {

// Matched with the codec's families in both directions: run_family fails a family that has no
// entry here, and main fails an entry whose family the codec does not list.
const family_checks* const kChecks[] = {
    &transform_checks,
    &quantize_checks,
    &intra_checks,
    &search_checks,
    &inter_checks,
    &me_checks,
    &restoration_checks,
    &restoration_search_checks,
    &deblock_checks,
    &cdef_checks,
};

struct level {
  const char* name;
  unsigned flag;
};
// Lowest first: each mask adds one level to the ones below it.
const level kLevels[] = {{"sse2", CPU_SSE2},     {"sse3", CPU_SSE3}, {"ssse3", CPU_SSSE3},
                         {"sse4.1", CPU_SSE4_1}, {"avx", CPU_AVX},   {"avx2", CPU_AVX2}};

struct options {
  bool bench = false;
  uint32_t seed = 1;
};

// Shared by the whole run. forms counts distinct SIMD forms, not levels, and failures alone
// decides between exit codes 0 and 1.
struct tally {
  int families = 0, slots = 0, forms = 0, failures = 0;
  std::vector<std::string> portable_only;  // "family/slot"
};

// Prints and counts but does not stop anything; the caller decides whether to skip the slot or the
// family.
void fail(tally* t, const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++t->failures;
}

// A table of a family, filled for one set of flags.
struct filled {
  std::vector<unsigned char> bytes;
  // The bytes start at zero and init writes the function pointers for these flags into them;
  // run_family takes flags of 0 as the portable table.
  filled(const kernel_family& f, unsigned flags) : bytes(f.table_size) { f.init(flags, bytes.data()); }
  const void* data() const { return bytes.data(); }
};

// Reads the function pointer as an integer, so forms of any signature can be compared and kept in
// a set.
uintptr_t pointer_at(const filled& t, const kernel_slot& s) { return slot_fn<uintptr_t>(t.data(), s); }

// Every pointer of the table belongs to exactly one listed slot.
bool slots_cover_table(const kernel_family& f, const std::vector<kernel_slot>& slots, tally* t) {
  const size_t words = f.table_size / sizeof(void*);
  // Index of the slot that claimed each pointer-sized word, -1 while it is free.
  std::vector<int> owner(words, -1);
  bool ok = f.table_size % sizeof(void*) == 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t o = slots[i].offset;
    // The range test must come before owner is read. With 8-byte pointers and a 24-byte table,
    // offset 8 claims word 1, offset 12 is misaligned and offset 24 gives word 3, past the end.
    if (o % sizeof(void*) || o / sizeof(void*) >= words || owner[o / sizeof(void*)] >= 0) {
      fail(t, std::string(f.name) + "/" + slots[i].name + ": offset " + std::to_string(o) +
                  " is outside the table, misaligned or taken by another slot");
      ok = false;
      continue;
    }
    owner[o / sizeof(void*)] = static_cast<int>(i);
  }
  for (size_t w = 0; w < words; ++w)
    if (owner[w] < 0) {
      fail(t, std::string(f.name) + ": the pointer at offset " + std::to_string(w * sizeof(void*)) +
                  " is in no slot list, so nothing checks it");
      ok = false;
    }
  return ok;
}

const checker* checker_of(const family_checks& fc, int kind) {
  for (const checker& c : fc.checkers)
    if (c.kind == kind) return &c;
  return nullptr;
}

// Mixes the seed with the three names, so a form's inputs do not depend on which slots ran before
// it and stay the same when others are added. The unsigned arithmetic wraps by design.
uint32_t seed_of(uint32_t seed, const std::string& family, const std::string& slot, const char* level) {
  uint32_t h = seed * 2654435761u;
  for (const std::string& s : {family, slot, std::string(level)})
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Builds the portable table and two tables per level the processor has, finds for each slot the
// levels that bring a new pointer, then checks and optionally times each of those forms against
// the portable one.
void run_family(const kernel_family& f, unsigned have, const options& opt, tally* t) {
  ++t->families;
  const family_checks* fc = nullptr;
  for (const family_checks* c : kChecks)
    if (std::string(c->family) == f.name) fc = c;
  const std::vector<kernel_slot> slots = f.slots();
  std::printf("%s: %zu slots\n", f.name, slots.size());
  if (!fc) {
    fail(t, std::string("family ") + f.name + " has no checks");
    return;
  }
  // The reads below trust every offset, so a slot list that does not fit the table ends the family
  // here.
  if (!slots_cover_table(f, slots, t)) return;

  const filled portable(f, 0);
  struct at_level {
    const level* l;
    filled upto;   // the table at this level and every level below it
    filled alone;  // the table with only this level's flag
  };
  std::vector<at_level> at;
  unsigned mask = 0;
  for (const level& l : kLevels) {
    // Forms of a level the processor lacks could not run, so that level gets no tables and its
    // flag stays out of the mask.
    if (!(have & l.flag)) continue;
    mask |= l.flag;
    at.push_back({&l, filled(f, mask), filled(f, l.flag)});
  }

  for (const kernel_slot& s : slots) {
    ++t->slots;
    const checker* c = checker_of(*fc, s.kind);
    if (!c) {
      fail(t, std::string(f.name) + "/" + s.name + ": slot kind " + std::to_string(s.kind) + " has no checker");
      continue;
    }
    std::string line = "  " + s.name + ":";
    // The table pointers are borrowed from the entries of at, which must stay unchanged while
    // forms is in use.
    std::vector<std::pair<const level*, const void*>> forms;  // each new form with the level that brings it
    // Starts with the portable pointer, so a level that falls back to the portable form is
    // reported as well.
    std::set<uintptr_t> seen{pointer_at(portable, s)};
    uintptr_t current = pointer_at(portable, s);
    for (const at_level& a : at) {
      const uintptr_t p = pointer_at(a.upto, s), own = pointer_at(a.alone, s);
      // The best level wins: a form that this level's flag brings on its
      // own must not give way to a lower level's form.
      if (own != pointer_at(portable, s) && own != p)
        fail(t, std::string(f.name) + "/" + s.name + ": up to " + a.l->name + " the slot does not take the " +
                    a.l->name + " form");
      // A level that changes nothing adds no form, so each form is checked once, at the lowest
      // level that brings it.
      if (p == current) continue;
      // Say sse2 brings A, ssse3 brings B and avx2 gives A again: A is already in seen, so this
      // fails, and current stays at B.
      if (seen.count(p)) {
        fail(t, std::string(f.name) + "/" + s.name + ": at " + a.l->name + " the slot takes back a lower level's form");
        continue;
      }
      seen.insert(p);
      current = p;
      forms.emplace_back(a.l, a.upto.data());
    }
    for (const auto& [l, table] : forms) {
      ++t->forms;
      test::rng rng(seed_of(opt.seed, f.name, s.name, l->name));
      mismatch m;
      c->check(s, portable.data(), table, rng, &m);
      line += std::string(" ") + l->name + (m.found() ? " FAILED" : " ok");
      if (m.found()) fail(t, std::string(f.name) + "/" + s.name + " " + l->name + ": " + m.where);
    }
    // Depends on the processor too: without any of the levels, every slot ends up here.
    if (forms.empty()) {
      line += " portable only";
      t->portable_only.push_back(std::string(f.name) + "/" + s.name);
    }
    std::printf("%s\n", line.c_str());
    if (opt.bench) {
      const double base = c->bench(s, portable.data());
      std::printf("    bench (%s): portable %.1f ns", c->bench_input, base);
      for (const auto& [l, table] : forms) {
        const double ns = c->bench(s, table);
        // The factor is portable time over this form's time: 100 ns against 25 ns prints x4.00,
        // and below 1 the form is slower.
        std::printf(", %s %.1f ns (x%.2f)", l->name, ns, base / ns);
      }
      std::printf("\n");
    }
  }
}

}  // namespace
}  // namespace zeb::checkasm

// Returns 2 for bad arguments, before anything runs, 1 if anything failed and 0 otherwise.
int main(int argc, char** argv) {
  using namespace zeb;
  using namespace zeb::checkasm;
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bench") {
      opt.bench = true;
    } else if (a == "--seed" && i + 1 < argc) {
      // Stepping i here keeps the loop from reading the number as an option; a --seed with nothing
      // after it ends in the usage message.
      opt.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: checkasm [--bench] [--seed N]\n");
      return 2;
    }
  }
  const unsigned have = cpu_features();
  std::printf("checkasm: seed %u, cpu", opt.seed);
  for (const level& l : kLevels)
    if (have & l.flag) std::printf(" %s", l.name);
  std::printf("\n");
  tally t;
  for (const kernel_family& f : kernel_families()) run_family(f, have, opt, &t);
  // The reverse of the lookup in run_family: without it, checks under a misspelt or removed family
  // name would silently never run.
  for (const family_checks* c : kChecks) {
    bool listed = false;
    for (const kernel_family& f : kernel_families()) listed |= std::string(c->family) == f.name;
    if (!listed) fail(&t, std::string("checks for a family the codec does not list: ") + c->family);
  }

  std::map<std::string, std::vector<std::string>> without;  // family -> slots
  for (const std::string& s : t.portable_only) {
    // The first slash ends the family name, so a slot name may contain slashes of its own.
    const size_t slash = s.find('/');
    without[s.substr(0, slash)].push_back(s.substr(slash + 1));
  }
  std::printf("slots without a SIMD form: %zu\n", t.portable_only.size());
  for (const auto& [family, names] : without) {
    std::printf("  %s (%zu):", family.c_str(), names.size());
    for (const std::string& n : names) std::printf(" %s", n.c_str());
    std::printf("\n");
  }
  std::printf("%d families, %d slots, %d SIMD forms checked, %d failures\n", t.families, t.slots, t.forms,
              t.failures);
  return t.failures ? 1 : 0;
}
