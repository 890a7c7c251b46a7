/* clang-format off */
/* A producer and a consumer of one stream in C, in one program: declare and describe a
 * stream, publish it, find it, then push chunks and pull them into caller-owned buffers.
 *
 * Against an install in PREFIX (./dev install PREFIX), with PREFIX/lib as the program's run
 * path so that it finds libnavo from anywhere:
 *
 *   cc -std=c99 stream.c $(PKG_CONFIG_PATH=PREFIX/lib/pkgconfig pkg-config --cflags --libs navo) -Wl,-rpath,PREFIX/lib -o stream
 *   ./stream NAME
 *
 * Without -Wl,-rpath the program starts only with LD_LIBRARY_PATH=PREFIX/lib (else: "libnavo.so.0:
 * cannot open shared object file"). With the Debian package installed the library is in the
 * system's folders, and this is all:
 *
 *   cc -std=c99 stream.c $(pkg-config --cflags --libs navo) -o stream && ./stream NAME
 *
 * From a build (./dev build), in the project's root:
 *
 *   cc -std=c99 docs/examples/c/stream.c -I navo/include -L build/lib -lnavo -Wl,-rpath,"$PWD/build/lib" -o stream
 *
 * With CMake, the CMakeLists.txt beside this file builds it against an install.
 */
/* clang-format on */
#include <stdio.h>
#include <string.h>

#include <navo/navo.h>

enum { channels = 4, samples = 100, per_chunk = 10 };

/* Prints the failing call's message and returns 1. */
static int failed(const char* what) {
  fprintf(stderr, "%s failed: %s (%s)\n", what, navo_last_error(),
          navo_result_name(navo_last_error_code()));
  return 1;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "CExample";
  navo_streaminfo info = NULL, found = NULL;
  navo_outlet outlet = NULL;
  navo_inlet inlet = NULL;
  float chunk[per_chunk * channels];
  float pulled[samples * channels];
  double stamps[samples];
  int32_t got = 0, k, c, rc = 0;

  if (navo_streaminfo_create(name, "Example", channels, 100.0, NAVO_FLOAT32, "c-example", &info) !=
      NAVO_OK)
    return failed("navo_streaminfo_create");
  navo_xml_append_child_value(navo_xml_append_child(navo_streaminfo_desc(info), "channels"),
                              "label", "first");
  if (navo_outlet_create(info, 0, 360, &outlet) != NAVO_OK) return failed("navo_outlet_create");

  if (navo_find_streams_by("name", name, 1, 10.0, &found, 1) != 1) {
    rc = failed("navo_find_streams_by");
    goto done;
  }
  if (navo_inlet_create(found, 360, 1, &inlet) != NAVO_OK ||
      navo_inlet_open_stream(inlet, 10.0) != NAVO_OK) {
    rc = failed("opening the inlet");
    goto done;
  }

  /* Sample k carries k, k + 0.25, k + 0.5, k + 0.75. */
  for (k = 0; k < samples; k += per_chunk) {
    int32_t s;
    for (s = 0; s < per_chunk; ++s)
      for (c = 0; c < channels; ++c) chunk[s * channels + c] = (float)(k + s) + 0.25f * (float)c;
    if (navo_outlet_push_chunk_f(outlet, chunk, per_chunk * channels, NULL, 0.0, 1) != NAVO_OK) {
      rc = failed("navo_outlet_push_chunk_f");
      goto done;
    }
  }
  while (got < samples) {
    const int32_t n =
        navo_inlet_pull_chunk_f(inlet, pulled + got * channels, (size_t)(samples - got) * channels,
                                stamps + got, (size_t)(samples - got), 5.0);
    if (n <= 0) {
      rc = n == 0 ? (fprintf(stderr, "no sample within 5 s\n"), 1) : failed("pull_chunk");
      goto done;
    }
    got += n;
  }
  for (k = 0; k < samples; ++k) {
    for (c = 0; c < channels; ++c) {
      if (pulled[k * channels + c] != (float)k + 0.25f * (float)c) {
        fprintf(stderr, "sample %d channel %d is wrong\n", (int)k, (int)c);
        rc = 1;
        goto done;
      }
    }
  }
  printf("C example: received %d samples of %d channels, lost %lld, stamps %.3f to %.3f\n",
         (int)got, channels, (long long)navo_inlet_lost_samples(inlet), stamps[0],
         stamps[samples - 1]);

done:
  navo_inlet_destroy(inlet);
  navo_streaminfo_destroy(found);
  navo_outlet_destroy(outlet);
  navo_streaminfo_destroy(info);
  return rc;
}
