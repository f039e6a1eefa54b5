// Benchmarks of the disk controller's hot paths on a temporary image: lookup, write, read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk/disk_controller.h"
#include "rescue/unreferenced.h"

namespace {

// A disk image (16 MiB unless told) under /tmp holding /a/b/c/d/file, removed when the
// benchmark ends.
class Bench_Image {
public:
    explicit Bench_Image(uint64_t size_mb = 16)
    {
        char pattern[] = "/tmp/quibbench.XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        path_ = pattern;
        quib_print_table_index = false;
        create_file_system(path_.c_str(), "1", size_mb);
        quib_disk_open_image(path_.c_str());
        quib_disk_load_disk();
        for (const char* p : {"/a", "/a/b", "/a/b/c", "/a/b/c/d"})
            quib_disk_create_entry(p, ENTRY_DIRECTORY);
        quib_disk_create_entry("/a/b/c/d/file", ENTRY_FILE);
    }
    ~Bench_Image()
    {
        quib_disk_close_image();
        unlink(path_.c_str());
    }

private:
    std::string path_;
};

void BM_Lookup_Depth5(benchmark::State& state)
{
    Bench_Image image;
    for (auto _ : state) {
        quib_file f{};
        benchmark::DoNotOptimize(quib_disk_getattr(&f, "/a/b/c/d/file"));
    }
}
BENCHMARK(BM_Lookup_Depth5);

void BM_Write_Whole_File_4K_Chunks(benchmark::State& state)
{
    Bench_Image image;
    quib_file f{};
    quib_disk_getattr(&f, "/a/b/c/d/file");
    std::vector<char> chunk(4096, 'q');
    for (auto _ : state)
        for (uint64_t pos = 0; pos < MAX_FILE_SIZE; pos += chunk.size())
            benchmark::DoNotOptimize(quib_disk_write_data_to_file(&f, 4096, chunk.data(), pos));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MAX_FILE_SIZE));
}
BENCHMARK(BM_Write_Whole_File_4K_Chunks);

void BM_Read_Whole_File(benchmark::State& state)
{
    Bench_Image image;
    quib_file f{};
    quib_disk_getattr(&f, "/a/b/c/d/file");
    std::vector<char> data(MAX_FILE_SIZE, 'r');
    quib_disk_write_data_to_file(&f, static_cast<int>(data.size()), data.data(), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quib_disk_read_data_from_file(&f, static_cast<int>(data.size()), data.data(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MAX_FILE_SIZE));
}
BENCHMARK(BM_Read_Whole_File);

// Files made, written (three blocks), renamed over one another and removed, as a build
// that rewrites its outputs does, without and with reuse (Arg 1): each request ends with
// the tick the mount makes. With reuse the blocks come back after the syncs the tick makes
// once a second.
void BM_Churn(benchmark::State& state)
{
    Bench_Image image(512);
    if (state.range(0) != 0 && quib_disk_enable_reuse() != 0) {
        state.SkipWithError("reuse cannot be turned on");
        return;
    }
    std::vector<char> data(3 * BLOCK_SIZE, 'c');
    for (auto _ : state) {
        quib_disk_create_entry("/a/new", ENTRY_FILE);
        quib_disk_reuse_tick();
        quib_file f{};
        quib_disk_getattr(&f, "/a/new");
        benchmark::DoNotOptimize(
            quib_disk_write_data_to_file(&f, static_cast<int>(data.size()), data.data(), 0));
        quib_disk_reuse_tick();
        quib_disk_rename_file("/a/new", "/a/out");
        quib_disk_reuse_tick();
    }
    quib_file f{};
    quib_disk_getattr(&f, "/a/out");
    quib_disk_delete_entry(&f);
}
// A fixed count of rounds, some seconds' worth: without reuse, each takes 32 sectors of the
// 512 MiB image for good.
BENCHMARK(BM_Churn)->Arg(0)->Arg(1)->Iterations(30000);

} // namespace

BENCHMARK_MAIN();
