// The lockstep drivers of lockstep.cpp once more, compiled for processors
// with AVX2 (the build gives this file -mavx2 -mno-fma), so that the generic
// steps' arithmetic on four lanes is one instruction instead of two SSE2
// ones: on the 40-state chain, whose rk45 attempts run stage by stage, the
// batch took half the time. The same operations in the same order, each
// exactly rounded per lane, and never fused (a fused multiply-add rounds
// once where the run alone rounds twice): the same bits.
//
// The drivers are the very text of lockstep.cpp, not a copy: written once,
// built twice. What they define lies in an unnamed namespace, so the two
// builds never stand in for each other at link time; simulate_lanes picks
// this one where the processor has AVX2. Functions of the headers are
// another matter (see core/CMakeLists.txt and the test
// lockstep_avx2_shares_no_vector_code).

#ifdef VELMO_AVX2_LANES
#define VELMO_LOCKSTEP_DRIVERS_ONLY
#include "solver/lockstep.cpp"  // NOLINT(bugprone-suspicious-include)
#endif
