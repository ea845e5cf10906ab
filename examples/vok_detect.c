/* vok_detect: a small host of the vok module, in C. Reads 16 kHz mono 16-bit PCM from a file
 * (a WAV of that format, or raw little-endian samples) or from standard input ("-"), feeds it
 * to the module 10 ms at a time as it arrives, and prints every keyword's detection.
 *
 *   vok_detect MODEL.bin AUDIO|-          e.g.  arecord -q -f S16_LE -r 16000 -c 1 | vok_detect m.bin -
 *
 * Exit status: 0 done, 1 a failure, 2 bad usage. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok/dorn_v2.h"
#include "vok/vok_log.h"

enum { kRate = 16000, kBufferSamples = 160 };

/* The model blob: host memory the module writes into, 8-byte aligned, alive until end. */
static uint8_t* load_model(const char* path, uint32_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return NULL;
  long n = ftell(f);
  rewind(f);
  uint8_t* blob = n > 0 ? aligned_alloc(64, ((size_t)n + 63) / 64 * 64) : NULL;
  if (blob == NULL || fread(blob, 1, (size_t)n, f) != (size_t)n) {
    free(blob);
    blob = NULL;
  }
  fclose(f);
  *size = (uint32_t)n;
  return blob;
}

/* A WAV header, if there is one, is skipped up to its data chunk (16 kHz mono 16-bit only). */
static int skip_wav_header(FILE* in, uint8_t* first, size_t* have) {
  *have = fread(first, 1, 12, in);
  if (*have < 12 || memcmp(first, "RIFF", 4) != 0 || memcmp(first + 8, "WAVE", 4) != 0) return 1;
  *have = 0;
  for (;;) {
    uint8_t chunk[8];
    if (fread(chunk, 1, 8, in) != 8) return 0;
    uint32_t len = (uint32_t)chunk[4] | (uint32_t)chunk[5] << 8 | (uint32_t)chunk[6] << 16 | (uint32_t)chunk[7] << 24;
    if (memcmp(chunk, "data", 4) == 0) return 1;
    uint8_t body[64];
    if (memcmp(chunk, "fmt ", 4) == 0 && len >= 16 && len <= sizeof body) {
      if (fread(body, 1, len, in) != len) return 0;
      const uint32_t channels = body[2] | body[3] << 8, rate = body[4] | body[5] << 8 | body[6] << 16 | (uint32_t)body[7] << 24;
      const uint32_t bits = body[14] | body[15] << 8;
      if (channels != 1 || rate != kRate || bits != 16) {
        fprintf(stderr, "vok_detect: the WAV is %u channels at %u Hz, %u bits; 1 at 16000 Hz, 16 bits needed\n",
                channels, rate, bits);
        return 0;
      }
      if (len & 1) fgetc(in);
      continue;
    }
    for (uint32_t i = 0; i < len + (len & 1); ++i)
      if (fgetc(in) == EOF) return 0;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vok_detect MODEL.bin AUDIO|-\n");
    return 2;
  }
  uint32_t size = 0;
  uint8_t* blob = load_model(argv[1], &size);
  FILE* in = strcmp(argv[2], "-") == 0 ? stdin : fopen(argv[2], "rb");
  if (blob == NULL || in == NULL) {
    fprintf(stderr, "vok_detect: cannot read %s\n", blob == NULL ? argv[1] : argv[2]);
    return 1;
  }
  setvbuf(in, NULL, _IONBF, 0); /* a live pipe is processed as it arrives */
  uint8_t pending[12];
  size_t have = 0;
  if (!skip_wav_header(in, pending, &have)) return 1;

  /* The module prints warnings and errors on standard error; VOK_LOG=debug shows its traces. */
  dorn_v2_module module = {0};
  dorn_v2_property model = {DORN_V2_PROPERTY_MODEL, 0, {blob, size, size}};
  dorn_v2_property_list props = {1, 0, &model};
  if (dorn_v2_init(&module, &props) != 0) {
    fprintf(stderr, "vok_detect: the module refused %s\n", argv[1]);
    return 1;
  }
  const dorn_v2_vtbl* ops = module.vtbl;

  uint8_t bytes[kBufferSamples * 2];
  int16_t samples[kBufferSamples];
  long long fed = 0; /* samples */
  int detections = 0, status = 0;
  memcpy(bytes, pending, have);
  for (;;) {
    size_t got = have + fread(bytes + have, 1, sizeof bytes - have, in);
    have = 0;
    size_t n = got / 2;
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) samples[i] = (int16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
    /* One buffer through the operation table (the module may rewrite the samples). */
    dorn_v2_buffer audio = {samples, (uint32_t)(n * 2), (uint32_t)(n * 2)};
    dorn_v2_stream stream;
    memset(&stream, 0, sizeof stream);
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    dorn_v2_detections d;
    dorn_v2_buffer reply = {&d, 0, sizeof d};
    if (ops->process(&module, input, NULL) != 0 ||
        ops->get_param(&module, DORN_V2_PARAM_DETECTIONS, NULL, &reply) != 0) {
      fprintf(stderr, "vok_detect: the module failed after %.2f s\n", (double)fed / kRate);
      status = 1;
      break;
    }
    fed += (long long)n;
    int any = 0;
    for (uint32_t k = 0; k < d.count && k < DORN_V2_MAX_KEYWORDS; ++k) {
      if (!d.keywords[k].detected) continue;
      printf("%.2f s: keyword %u, frames %d to %d, confidence level %d\n", (double)fed / kRate, d.keywords[k].keyword,
             d.keywords[k].start_frame, d.keywords[k].detected_frame, d.keywords[k].best_level);
      fflush(stdout);
      ++detections;
      any = 1;
    }
    if (any) {
      dorn_v2_buffer none = {NULL, 0, 0};
      ops->set_param(&module, DORN_V2_PARAM_RESET, NULL, &none); /* find the next one too */
    }
    if (got < sizeof bytes) break; /* the end of the input */
  }
  printf("%.2f s of audio, %d detection%s\n", (double)fed / kRate, detections, detections == 1 ? "" : "s");
  ops->end(&module);
  free(blob);
  if (in != stdin) fclose(in);
  return status;
}
