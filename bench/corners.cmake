# corner detection, refinement and grid matching; OpenCV, when installed, runs its counterparts
target_link_libraries(zel_bench_${n} PRIVATE zel_imagecorr)
zel_bench_use_opencv(zel_bench_${n} core imgproc calib3d)
