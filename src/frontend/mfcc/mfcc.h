// The MFCC feature extractor: 160 new 16 kHz samples per call, a 480-sample window, one 512-point
// FFT per frame and, by mode, 38 cepstral features with deltas, 40 log-mel, PCEN or linear mel
// energies, or the complex spectrum. The state records are stored in model blobs (inside the
// Feature layer record, or in the legacy model) and used in place, so their layouts are part of
// the blob format. The arithmetic is mfcc_core.h, shared by the three runtime revisions; mfcc.cc
// holds the per-revision adapters and the exported functions.
#ifndef VOK_FRONTEND_MFCC_MFCC_H
#define VOK_FRONTEND_MFCC_MFCC_H

#include <cstddef>
#include <cstdint>

#include "vok/export.h"

constexpr int kMfccShiftSamples = 160;   // new samples per call (10 ms)
constexpr int kMfccWindowSamples = 480;  // samples of a frame (30 ms)
constexpr int kMfccRingSlots = 9;        // cepstral ring (mode 0)
constexpr int kMfccSlotFloats = 39;      // c1..c12, c0, 13 deltas, 13 delta-deltas
constexpr int kMfccCepstralDim = 38;     // mode-0 output: the slot without c0

// Modes (the stored `mode` field). Any value not listed takes the cepstral path.
constexpr int32_t kMfccModeCepstra = 0;
constexpr int32_t kMfccModeLogMel = 1;
constexpr int32_t kMfccModePcen = 2;
constexpr int32_t kMfccModeMel = 3;
constexpr int32_t kMfccModeStft514 = 4;  // bins 0..256 with bin 256 zero (current and 2.1)
constexpr int32_t kMfccModeStft512 = 5;  // bins 0..255 (current revision only)

// Extractor state of the current revision and of 2.1. `work`, `bins`, `spectrum` and the
// scratch fields are work areas; in mode 0 the PCEN fields hold the log mel energies (from
// `pcen_alpha`) and the cepstral ring (9 slots of 39 floats from `pcen_delta`, ending at
// offset 10708).
struct MfccState {
  int32_t mode;
  int32_t silence_threshold;  // leading-silence gate: RMS in sample units
  uint32_t skip_silence;      // 1 while the gate is active
  int32_t num_channels;       // 22, 40, 514 or 512; set by init from the mode
  int32_t ring_index;         // ring slot of the newest cepstral frame, 0..8
  int32_t frame_index;        // frames seen; -3 after init, 0 at the first complete frame
  int32_t discarded_frames;   // blocks dropped by the gate
  uint8_t reserved0[20];
  float samples[kMfccWindowSamples];  // the last 480 samples, unscaled, oldest first
  uint8_t work[4096];         // the FFT input: 512 floats on the region's first 2048-byte boundary
  float bins[512];
  uint8_t reserved1[8];
  float spectrum[256];
  float pcen_alpha[40];       // mode 2: PCEN exponent per channel
  float pcen_delta[40];       // mode 2: offset
  float pcen_r[40];           // mode 2: root
  float pcen_delta_r[40];     // mode 2: delta^r, precomputed by the model
  float pcen_smoother[40];    // mode 2: smoothed energy M
  float scratch[40];
  uint8_t reserved2[608];     // end of the mode-0 ring
  float* work_frame;          // pointer slot: garbage in the blob, set by init
};
static_assert(sizeof(MfccState) == 10720, "stored size");
static_assert(offsetof(MfccState, silence_threshold) == 4 && offsetof(MfccState, skip_silence) == 8 &&
                  offsetof(MfccState, num_channels) == 12 && offsetof(MfccState, ring_index) == 16 &&
                  offsetof(MfccState, frame_index) == 20 && offsetof(MfccState, discarded_frames) == 24 &&
                  offsetof(MfccState, samples) == 48 && offsetof(MfccState, work) == 1968 &&
                  offsetof(MfccState, bins) == 6064 && offsetof(MfccState, spectrum) == 8120 &&
                  offsetof(MfccState, pcen_alpha) == 9144 && offsetof(MfccState, pcen_delta) == 9304 &&
                  offsetof(MfccState, pcen_r) == 9464 && offsetof(MfccState, pcen_delta_r) == 9624 &&
                  offsetof(MfccState, pcen_smoother) == 9784 && offsetof(MfccState, scratch) == 9944 &&
                  offsetof(MfccState, work_frame) == 10712,
              "offsets");
static_assert(offsetof(MfccState, pcen_delta) + kMfccRingSlots * kMfccSlotFloats * sizeof(float) <=
                  offsetof(MfccState, work_frame),
              "the ring ends before the work pointer");

// Revision 1 (legacy models). The PCEN parameters are constant tables; mode 2 keeps its
// smoother in `mel` and computes delta^r into `tail` at the first frame; mode 0 keeps its log
// mel energies in `mel` and the ring in `tail`.
struct MfccState_V1 {
  int32_t mode;
  int32_t silence_threshold;
  uint32_t skip_silence;
  int32_t num_channels;  // 40 for modes 1 and 2, 22 otherwise
  int32_t ring_index;
  int32_t frame_index;
  int32_t discarded_frames;
  uint8_t reserved0[28];
  float samples[kMfccWindowSamples];
  float frame[512];       // the FFT input
  float bins[512];
  float spectrum[256];
  float mel[40];          // mode 0: log mel energies; mode 2: the smoother
  uint8_t tail[1408];     // mode 0: the ring (1404 bytes); mode 2: delta^r (40 floats)
};
static_assert(sizeof(MfccState_V1) == 8664, "stored size");
static_assert(offsetof(MfccState_V1, ring_index) == 16 && offsetof(MfccState_V1, frame_index) == 20 &&
                  offsetof(MfccState_V1, discarded_frames) == 24 && offsetof(MfccState_V1, samples) == 56 &&
                  offsetof(MfccState_V1, frame) == 1976 && offsetof(MfccState_V1, bins) == 4024 &&
                  offsetof(MfccState_V1, spectrum) == 6072 && offsetof(MfccState_V1, mel) == 7096 &&
                  offsetof(MfccState_V1, tail) == 7256,
              "offsets");
static_assert(kMfccRingSlots * kMfccSlotFloats * sizeof(float) <= sizeof(MfccState_V1::tail), "ring fits");

extern "C" {

// Current revision. mfcc_process returns 0 when `out` received the mode's output and 2 when
// the call produced none (gate closed, buffer filling, mode 0 still collecting frames).
VOK_API MfccState* mfcc_new(void* buffer, uint32_t* size_inout, int32_t mode, int32_t silence_threshold);
VOK_API MfccState* mfcc_load(uint8_t** cursor);
VOK_API int32_t mfcc_init(MfccState* state);
VOK_API int32_t mfcc_get_feature_dim(const MfccState* state);
VOK_API int32_t mfcc_get_initial_delay(const MfccState* state);
VOK_API int32_t mfcc_get_discarded_frames(const MfccState* state);
VOK_API int32_t mfcc_get_duration(const MfccState* state);
VOK_API int32_t mfcc_process(MfccState* state, const int16_t* samples, float* out);
// Regression deltas of ring slot t: 13 columns from `src_column` into `dst_column`.
VOK_API void compute_delta(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column);
VOK_API void compute_delta_without_wrap(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column);
// Modes 4 and 5: the 256 complex bins of the current frame (and two zeros in mode 4).
VOK_API int32_t compute_feature_stft(MfccState* state, float* out);

// Revision 2.1: the same functions, modes 0 to 4.
VOK_API MfccState* mfcc_new_v2p1(void* buffer, uint32_t* size_inout, int32_t mode, int32_t silence_threshold);
VOK_API MfccState* mfcc_load_v2p1(uint8_t** cursor);
VOK_API int32_t mfcc_init_v2p1(MfccState* state);
VOK_API int32_t mfcc_get_feature_dim_v2p1(const MfccState* state);
VOK_API int32_t mfcc_get_initial_delay_v2p1(const MfccState* state);
VOK_API int32_t mfcc_get_discarded_frames_v2p1(const MfccState* state);
VOK_API int32_t mfcc_get_duration_v2p1(const MfccState* state);
VOK_API int32_t mfcc_process_v2p1(MfccState* state, const int16_t* samples, float* out);
VOK_API void compute_delta_v2p1(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column);
VOK_API void compute_delta_without_wrap_v2p1(MfccState* state, int32_t t, int32_t src_column, int32_t dst_column);
VOK_API int32_t compute_feature_stft_v2p1(MfccState* state, float* out);

// Revision 1, modes 0 to 2.
VOK_API MfccState_V1* mfcc_new_v1(uint8_t** cursor);
VOK_API int32_t mfcc_init_v1(MfccState_V1* state);
VOK_API int32_t mfcc_process_v1(MfccState_V1* state, const int16_t* samples, float* out);
VOK_API int32_t mfcc_get_discarded_frames_v1(const MfccState_V1* state);
VOK_API int32_t mfcc_get_initial_delay_v1(const MfccState_V1* state);

// Float spectral helpers (mfcc_process does the same work inline).
// x[i] -= 0.97 x[i-1] from the end down to i = 1, then x[0] *= 0.03.
VOK_API void preemphasis_f(float* x, int32_t n);
VOK_API void preemphasis_f_v2p1(float* x, int32_t n);
VOK_API void preemphasis_f_v1(float* x, int32_t n);
// out[k] = |in[k]| and |in[k]|^2 for n interleaved complex values.
VOK_API void complex_vector_mag_f(float* out, const float* in, int32_t n);
VOK_API void complex_vector_mag_f_v2p1(float* out, const float* in, int32_t n);
VOK_API void complex_vector_mag_f_v1(float* out, const float* in, int32_t n);
VOK_API void complex_vector_power_f(float* out, const float* in, int32_t n);
VOK_API void complex_vector_power_f_v2p1(float* out, const float* in, int32_t n);
VOK_API void complex_vector_power_f_v1(float* out, const float* in, int32_t n);

}  // extern "C"

#endif  // VOK_FRONTEND_MFCC_MFCC_H
