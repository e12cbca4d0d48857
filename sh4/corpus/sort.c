// Sorting generated data: quicksort, heapsort, merge sort and insertion
// sort on words, a sort of records through a comparison callback, and a
// binary search over the result. An optional argument repeats the work.
#include "rt.h"

#define N 2000

// original keeps each round's unsorted input. a holds quicksort's result, against which the other
// full sorts are compared and which binary_search reads.
static s32 original[N], a[N], b[N], tmp[N];

static void insertion_sort(s32* v, u32 n) {
  for (u32 i = 1; i < n; i++) {
    s32 x = v[i];
    u32 j = i;
    // Testing j first keeps v[j - 1] inside the array, and the strict comparison leaves equal
    // values in their order.
    while (j > 0 && v[j - 1] > x) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = x;
  }
}

// Both bounds are inclusive. Ranges of up to 17 elements skip partitioning and go to
// insertion_sort. Since only the smaller side recurses, each nested call gets at most half the
// range, which keeps the stack shallow even for bad pivots.
static void quicksort(s32* v, s32 lo, s32 hi) {
  while (hi - lo > 16) {
    s32 pivot = v[lo + (hi - lo) / 2];
    s32 i = lo, j = hi;
    while (i <= j) {
      while (v[i] < pivot) i++;
      while (v[j] > pivot) j--;
      // Values equal to the pivot are swapped too; stepping both indexes past them guarantees
      // progress. Afterwards lo..j holds nothing above the pivot and i..hi nothing below it.
      if (i <= j) {
        s32 t = v[i];
        v[i++] = v[j];
        v[j--] = t;
      }
    }
    // Recurse into the smaller side, loop on the larger.
    if (j - lo < hi - i) {
      quicksort(v, lo, j);
      lo = i;
    } else {
      quicksort(v, i, hi);
      hi = j;
    }
  }
  insertion_sort(v + lo, (u32)(hi - lo + 1));
}

static void sift_down(s32* v, u32 root, u32 n) {
  for (;;) {
    u32 child = 2 * root + 1;
    if (child >= n) return;
    // Picks the larger child, so that the value moved up is not below its new sibling.
    if (child + 1 < n && v[child + 1] > v[child]) child++;
    if (v[root] >= v[child]) return;
    s32 t = v[root];
    v[root] = v[child];
    v[child] = t;
    root = child;
  }
}

static void heapsort(s32* v, u32 n) {
  // Starts at the last parent, 999 for 2000 elements, and works back to the root, so both subtrees
  // are already heaps when a node is sifted.
  for (u32 i = n / 2; i-- > 0;) sift_down(v, i, n);
  // Moves the maximum to v[end], then repairs the heap in the end elements before it.
  for (u32 end = n; end-- > 1;) {
    s32 t = v[0];
    v[0] = v[end];
    v[end] = t;
    sift_down(v, 0, end);
  }
}

static void merge_sort(s32* v, s32* scratch, u32 n) {
  if (n < 2) return;
  u32 half = n / 2;
  merge_sort(v, scratch, half);
  merge_sort(v + half, scratch, n - half);
  u32 i = 0, j = half, k = 0;
  while (i < half && j < n) scratch[k++] = v[i] <= v[j] ? v[i++] : v[j++];
  while (i < half) scratch[k++] = v[i++];
  while (j < n) scratch[k++] = v[j++];
  // Copying back before returning lets both recursive calls share one scratch array, which must
  // hold n elements.
  memcpy(v, scratch, n * sizeof *v);
}

struct person {
  u16 age;
  s8 rank;
  char name[5];
};

static int by_age_then_rank(const void* x, const void* y) {
  const struct person *p = x, *q = y;
  if (p->age != q->age) return p->age < q->age ? -1 : 1;
  return p->rank - q->rank;
}

// A generic shell sort through a comparison callback and byte swaps.
static void shell_sort(void* base, u32 n, u32 size, int (*cmp)(const void*, const void*)) {
  u8* p = base;
  // For 40 records the gaps are 20, 10, 5, 2 and 1; the last pass is a plain insertion sort, which
  // completes the order.
  for (u32 gap = n / 2; gap > 0; gap /= 2) {
    for (u32 i = gap; i < n; i++) {
      // The j >= gap test comes first because j - gap is unsigned and would wrap.
      for (u32 j = i; j >= gap && cmp(p + (j - gap) * size, p + j * size) > 0; j -= gap) {
        for (u32 k = 0; k < size; k++) {
          u8 t = p[(j - gap) * size + k];
          p[(j - gap) * size + k] = p[j * size + k];
          p[j * size + k] = t;
        }
      }
    }
  }
}

static u32 hash_words(const s32* v, u32 n) {
  u32 h = 0;
  for (u32 i = 0; i < n; i++) h = mix(h, (u32)v[i]);
  return h;
}

static u32 is_sorted(const s32* v, u32 n) {
  for (u32 i = 1; i < n; i++)
    if (v[i - 1] > v[i]) return 0;
  return 1;
}

// Narrows to the first element not below key, so duplicates yield the lowest index. When all
// elements are smaller, lo ends at n and the result is -1 without reading v[n].
static s32 binary_search(const s32* v, u32 n, s32 key) {
  u32 lo = 0, hi = n;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (v[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo < n && v[lo] == key ? (s32)lo : -1;
}

int main(int argc, char** argv) {
  u32 rounds = arg_u32(argc, argv, 1, 1);
  u32 seed = 0x1234567;
  u32 h_q = 0, h_h = 0, h_m = 0, h_i = 0, found = 0;
  for (u32 r = 0; r < rounds; r++) {
    // The cast binds before the shift, so the sign is kept. Shifts of 0 to 6 mix full-range values
    // with ones below 2^25 in magnitude or equal to -2^25.
    for (u32 i = 0; i < N; i++) original[i] = (s32)rng_next(&seed) >> (i % 7);
    memcpy(a, original, sizeof a);
    quicksort(a, 0, N - 1);
    expect("quicksort sorted", is_sorted(a, N), 1);
    h_q = mix(h_q, hash_words(a, N));
    memcpy(b, original, sizeof b);
    heapsort(b, N);
    expect("heapsort = quicksort", (u32)memcmp(a, b, sizeof a), 0);
    h_h = mix(h_h, hash_words(b, N));
    memcpy(b, original, sizeof b);
    merge_sort(b, tmp, N);
    expect("merge sort = quicksort", (u32)memcmp(a, b, sizeof a), 0);
    h_m = mix(h_m, hash_words(b, N));
    // Reloads only the first 300 elements; the rest of b still holds the merge sort's output and
    // is not hashed.
    memcpy(b, original, 300 * sizeof *b);
    insertion_sort(b, 300);
    h_i = mix(h_i, hash_words(b, 300));
    // Looks up 55 values per round, at 0, 37, up to 1998, all of which occur in a.
    for (u32 i = 0; i < N; i += 37) found += binary_search(a, N, original[i]) >= 0;
    found += binary_search(a, N, 0x7fffffff) >= 0;
  }
  report("quicksort", h_q);
  report("heapsort", h_h);
  report("merge", h_m);
  report("insertion", h_i);
  report("found", found);

  static struct person people[40];
  for (u32 i = 0; i < countof(people); i++) {
    people[i].age = (u16)(20 + rng_next(&seed) % 15);
    // The unsigned subtraction wraps, and the narrowing cast brings the rank back to -100..99.
    people[i].rank = (s8)(rng_next(&seed) % 200 - 100);
    for (u32 k = 0; k < 4; k++) people[i].name[k] = (char)('a' + (i + k) % 26);
    people[i].name[4] = 0;
  }
  shell_sort(people, countof(people), sizeof people[0], by_age_then_rank);
  u32 h = 0, ordered = 1;
  for (u32 i = 0; i < countof(people); i++) {
    // The u8 cast stops a negative rank from spreading into the age bits: age 20 with rank -1
    // gives 0x14ff.
    h = mix(h, people[i].age << 8 | (u8)people[i].rank);
    if (i > 0 && by_age_then_rank(&people[i - 1], &people[i]) > 0) ordered = 0;
  }
  expect("records sorted", ordered, 1);
  report("records", h);
  put_str(people[0].name);
  put_char(' ');
  put_str(people[countof(people) - 1].name);
  put_nl();
  return finish();
}
