# concentric markers; OpenCV, when installed, fits ellipses to contours of the same images
target_link_libraries(zel_bench_${n} PRIVATE zel_imagecorr)
zel_bench_use_opencv(zel_bench_${n} core imgproc)
