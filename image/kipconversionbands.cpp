#include "image/kipconversionbands.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace KipImageConverterFunctions {

namespace {

thread_local KernelRows t_kernelRows;

constexpr int kMaxThreads = 64;

int defaultThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 8u));
}

std::atomic<int> g_threads{defaultThreads()};
std::atomic<uint32_t> g_bandPixels{kDefaultBandPixels};

// Sets the calling thread's row range for the duration of one band.
struct BandRows
{
    BandRows(uint32_t first, uint32_t end) { t_kernelRows = {first, end}; }
    ~BandRows() { t_kernelRows = {}; }
    BandRows(const BandRows&) = delete;
    BandRows& operator=(const BandRows&) = delete;
};

// Workers sleep on a condition variable between frames. A frame is posted as a job under the
// mutex (with a new generation number); the caller and the workers take bands from an atomic
// counter until none is left. The caller returns only when every band is done and no worker is
// still inside the job, so a job's descriptors (on the caller's stack) are never read after it.
// A worker joins a job only under the mutex and only while the job is open: one that wakes after
// the caller has closed the job waits for the next, so that no worker is still reading the job
// fields (counter included) while the next job writes them.
class BandPool
{
public:
    ~BandPool() { endWorkers(); }

    void endWorkers()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        stopWorkers(lock);
    }

    const char* run(Kernel kernel, const tImageDescriptor& source, tImageDescriptor& target, uint32_t rows,
                    uint32_t bandRows, uint32_t bands, int threads)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (int(m_workers.size()) != threads - 1) {
                stopWorkers(lock);
                for (int i = 1; i < threads; ++i) {
                    m_workers.emplace_back([this, seen = m_generation] { work(seen); });
                    // Told apart from the caller in the system's thread lists and in profiles.
                    pthread_setname_np(m_workers.back().native_handle(), kConversionWorkerName);
                }
            }
            m_kernel = kernel;
            m_source = &source;
            m_target = &target;
            m_rows = rows;
            m_bandRows = bandRows;
            m_bands = bands;
            m_next.store(0, std::memory_order_relaxed);
            m_finished.store(0, std::memory_order_relaxed);
            m_result.store(nullptr, std::memory_order_relaxed);
            m_open = true;
            ++m_generation;
        }
        m_wake.notify_all();
        takeBands();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [&] { return m_inside == 0 && m_finished.load(std::memory_order_acquire) == m_bands; });
        m_open = false;
        return m_result.load(std::memory_order_relaxed);
    }

private:
    void takeBands()
    {
        for (;;) {
            const uint32_t band = m_next.fetch_add(1, std::memory_order_relaxed);
            if (band >= m_bands)
                return;
            const uint32_t first = band * m_bandRows;
            const char* result;
            {
                const BandRows range(first, std::min(m_rows, first + m_bandRows));
                result = m_kernel(*m_source, *m_target);
            }
            if (result)
                m_result.store(result, std::memory_order_relaxed);
            if (m_finished.fetch_add(1, std::memory_order_acq_rel) + 1 == m_bands) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_done.notify_all();
            }
        }
    }

    // seen: the generation before the worker's first job
    void work(uint64_t seen)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
            if (m_stop)
                return;
            seen = m_generation;
            if (!m_open)
                continue; // woke after the job ended
            ++m_inside;
            lock.unlock();
            takeBands();
            lock.lock();
            if (--m_inside == 0)
                m_done.notify_all();
        }
    }

    void stopWorkers(std::unique_lock<std::mutex>& lock)
    {
        m_stop = true;
        lock.unlock();
        m_wake.notify_all();
        for (std::thread& t : m_workers)
            t.join();
        lock.lock();
        m_workers.clear();
        m_stop = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<std::thread> m_workers;
    uint64_t m_generation = 0;
    bool m_stop = false;
    int m_inside = 0;    // workers taking bands of the current job
    bool m_open = false; // the current job takes workers (until its caller has seen it done)
    // the current job (written under the mutex before its generation is announced)
    Kernel m_kernel = nullptr;
    const tImageDescriptor* m_source = nullptr;
    tImageDescriptor* m_target = nullptr;
    uint32_t m_rows = 0, m_bandRows = 0, m_bands = 0;
    std::atomic<uint32_t> m_next{0}, m_finished{0};
    std::atomic<const char*> m_result{nullptr};
};

BandPool& pool()
{
    static BandPool p;
    return p;
}

} // namespace

KernelRows currentKernelRows()
{
    return t_kernelRows;
}

void setConversionThreads(int count)
{
    g_threads.store(std::clamp(count, 1, kMaxThreads), std::memory_order_relaxed);
}

int conversionThreads()
{
    return g_threads.load(std::memory_order_relaxed);
}

void setConversionBandPixels(uint32_t pixels)
{
    g_bandPixels.store(pixels ? pixels : kDefaultBandPixels, std::memory_order_relaxed);
}

void endConversionWorkers()
{
    pool().endWorkers();
}

const char* runInBands(Kernel kernel, const tImageDescriptor& source, tImageDescriptor& target, uint32_t rows,
                       uint64_t pixels)
{
    const int threads = conversionThreads();
    const uint32_t bandPixels = g_bandPixels.load(std::memory_order_relaxed);
    if (threads < 2 || pixels / bandPixels < 2 || rows < 4)
        return kernel(source, target);
    const uint64_t byPixels = pixels * kBandsPerThread / bandPixels;
    const uint64_t byThreads = uint64_t(threads) * kBandsPerThread;
    uint32_t bands = uint32_t(std::min({byThreads, byPixels, uint64_t(rows / 2)}));
    // even band heights keep every row's parity; the last band takes what is left
    uint32_t bandRows = (rows + bands - 1) / bands;
    bandRows += bandRows & 1;
    bands = (rows + bandRows - 1) / bandRows;
    if (bands < 2)
        return kernel(source, target);
    return pool().run(kernel, source, target, rows, bandRows, bands, threads);
}

} // namespace KipImageConverterFunctions
