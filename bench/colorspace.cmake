# colour-space kernels; OpenCV and libyuv, when installed, run the same conversions beside ours
target_link_libraries(zel_bench_${n} PRIVATE zel_image)
zel_bench_use_opencv(zel_bench_${n} core imgproc)
find_library(ZEL_LIBYUV yuv)
find_path(ZEL_LIBYUV_INCLUDE libyuv.h)
if(ZEL_LIBYUV AND ZEL_LIBYUV_INCLUDE)
  target_link_libraries(zel_bench_${n} PRIVATE ${ZEL_LIBYUV})
  target_compile_definitions(zel_bench_${n} PRIVATE ZEL_HAVE_LIBYUV=1)
endif()
