/* A host of the installed module, in C: loads a model blob, starts the module with it as
 * property 0x10006, feeds 100 buffers of 10 ms of silence through the operation table, checks
 * that silence brings no detection, and ends the module.
 *   vok_host MODEL.bin      exit status 0 when every call answered as expected */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok/dorn_v2.h"

static int fail(const char* what, uint32_t status) {
  fprintf(stderr, "vok_host: %s: status %u\n", what, (unsigned)status);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vok_host MODEL.bin\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) {
    fprintf(stderr, "vok_host: cannot open %s\n", argv[1]);
    return 1;
  }
  long size = ftell(f);
  rewind(f);
  /* The blob is host memory the module writes into: writable, aligned, alive until end. */
  size_t rounded = ((size_t)(size > 0 ? size : 1) + 63) / 64 * 64;
  uint8_t* blob = aligned_alloc(64, rounded);
  if (blob == NULL || size <= 0 || fread(blob, 1, (size_t)size, f) != (size_t)size) {
    fprintf(stderr, "vok_host: cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);

  /* Static properties: the module answers or says it has none (unsupported). */
  uint32_t status = dorn_v2_get_static_properties(NULL, NULL);
  if (status != 0 && status != 4) return fail("dorn_v2_get_static_properties", status);

  dorn_v2_module module;
  memset(&module, 0, sizeof module);
  dorn_v2_property model;
  memset(&model, 0, sizeof model);
  model.id = DORN_V2_PROPERTY_MODEL;
  model.payload.data = blob;
  model.payload.actual_len = (uint32_t)size;
  model.payload.max_len = (uint32_t)size;
  dorn_v2_property_list props = {1, 0, &model};
  status = dorn_v2_init(&module, &props);
  if (status != 0 || module.vtbl == NULL) return fail("dorn_v2_init", status);
  const dorn_v2_vtbl* ops = module.vtbl;

  int16_t samples[160];
  for (int i = 0; i < 100; ++i) {
    memset(samples, 0, sizeof samples); /* the module may rewrite the samples it is given */
    dorn_v2_buffer audio = {samples, sizeof samples, sizeof samples};
    dorn_v2_stream stream;
    memset(&stream, 0, sizeof stream);
    stream.buffers = &audio;
    stream.num_buffers = 1;
    dorn_v2_stream* input[1] = {&stream};
    status = ops->process(&module, input, NULL);
    if (status != 0) return fail("process", status);
    uint32_t record[7] = {0};
    dorn_v2_buffer reply = {record, sizeof record, sizeof record};
    status = ops->get_param(&module, DORN_V2_PARAM_DETECTION, NULL, &reply);
    if (status != 0) return fail("get_param (detection)", status);
    if (record[2] != 0) return fail("silence was taken for a keyword, detection word", record[2]);
  }
  status = ops->end(&module);
  if (status != 0) return fail("end", status);
  free(blob);
  printf("vok_host: init, 100 buffers and end ok\n");
  return 0;
}
