/* A host that defines functions of its own under names the module also exports (fft, axpy,
 * network_forward_from, vok5_process, vok5_network_process). Linked with libvok.so, the host
 * must get its own definitions when it calls them, and the module must keep calling its own:
 * the demo model still finds its three words in its sample, and none of the host's functions
 * is ever called by the module.
 *   symbol_binding_host MODEL.bin SAMPLE.wav      exit status 0 when both sides hold */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok/dorn_v2.h"

static int host_calls;

/* Same names, different meanings: each counts and then does something the module could not
 * survive (nothing, or a failure status). */
void fft(float* data, int32_t n, float* scratch) {
  (void)data; (void)n; (void)scratch;
  ++host_calls;
}
int axpy(void) { ++host_calls; return -1; }
void* network_forward_from(void* net, int32_t from) { (void)net; (void)from; ++host_calls; return NULL; }
int32_t vok5_process(void) { ++host_calls; return 1; }
int32_t vok5_network_process(void) { ++host_calls; return 1; }

static uint8_t* read_file(const char* path, long* size, size_t align) {
  FILE* f = fopen(path, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return NULL;
  *size = ftell(f);
  rewind(f);
  size_t rounded = ((size_t)(*size > 0 ? *size : 1) + align - 1) / align * align;
  uint8_t* data = aligned_alloc(align, rounded);
  if (data == NULL || *size <= 0 || fread(data, 1, (size_t)*size, f) != (size_t)*size) return NULL;
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: symbol_binding_host MODEL.bin SAMPLE.wav\n");
    return 2;
  }
  long model_size = 0, wav_size = 0;
  uint8_t* blob = read_file(argv[1], &model_size, 64);
  uint8_t* wav = read_file(argv[2], &wav_size, 16);
  if (blob == NULL || wav == NULL) {
    fprintf(stderr, "symbol_binding_host: cannot read the model or the sample\n");
    return 1;
  }
  /* The sample is 16 kHz mono 16-bit WAV: find its data chunk. */
  long pos = 12, data_at = -1, data_len = 0;
  while (pos + 8 <= wav_size) {
    uint32_t len;
    memcpy(&len, wav + pos + 4, 4);
    if (memcmp(wav + pos, "data", 4) == 0) {
      data_at = pos + 8;
      data_len = (long)len < wav_size - data_at ? (long)len : wav_size - data_at;
      break;
    }
    pos += 8 + (long)len + (len & 1);
  }
  if (data_at < 0) {
    fprintf(stderr, "symbol_binding_host: no data chunk in %s\n", argv[2]);
    return 1;
  }

  dorn_v2_module module;
  memset(&module, 0, sizeof module);
  dorn_v2_property model = {DORN_V2_PROPERTY_MODEL, 0, {blob, (uint32_t)model_size, (uint32_t)model_size}};
  dorn_v2_property_list props = {1, 0, &model};
  if (dorn_v2_init(&module, &props) != 0) {
    fprintf(stderr, "symbol_binding_host: init failed\n");
    return 1;
  }
  int detections = 0;
  int16_t samples[160];
  for (long at = data_at; at + (long)sizeof samples <= data_at + data_len; at += (long)sizeof samples) {
    memcpy(samples, wav + at, sizeof samples);
    dorn_v2_buffer audio = {samples, sizeof samples, sizeof samples};
    dorn_v2_stream stream;
    memset(&stream, 0, sizeof stream);
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    uint32_t record[7] = {0};
    dorn_v2_buffer reply = {record, sizeof record, sizeof record};
    if (module.vtbl->process(&module, input, NULL) != 0 ||
        module.vtbl->get_param(&module, DORN_V2_PARAM_DETECTION, NULL, &reply) != 0) {
      fprintf(stderr, "symbol_binding_host: the module failed at byte %ld\n", at);
      return 1;
    }
    if (record[2] != 0) {
      ++detections;
      dorn_v2_buffer none = {NULL, 0, 0};
      module.vtbl->set_param(&module, DORN_V2_PARAM_RESET, NULL, &none);
    }
  }
  module.vtbl->end(&module);
  int module_called_host = host_calls;

  /* The host's own call reaches the host's own function. */
  float data[4] = {0};
  fft(data, 2, data);
  int failures = 0;
  if (detections != 3) {
    fprintf(stderr, "FAIL: the module found %d detections, expected 3\n", detections);
    ++failures;
  }
  if (module_called_host != 0) {
    fprintf(stderr, "FAIL: the module called %d of the host's functions\n", module_called_host);
    ++failures;
  }
  if (host_calls != 1) {
    fprintf(stderr, "FAIL: the host's own fft call did not reach the host's fft\n");
    ++failures;
  }
  if (failures == 0) printf("symbol_binding_host: 3 detections, the module called only its own functions\n");
  free(blob);
  free(wav);
  return failures == 0 ? 0 : 1;
}
