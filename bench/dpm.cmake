# defective pixel management; OpenCV's boxFilter, when installed, runs beside the acquisition
target_link_libraries(zel_bench_${n} PRIVATE zel_imagecorr)
zel_bench_use_opencv(zel_bench_${n} core imgproc)
