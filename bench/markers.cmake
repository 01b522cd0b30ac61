# concentric markers; OpenCV, when installed, fits ellipses to contours of the same images
target_link_libraries(zel_bench_${n} PRIVATE zel_imagecorr)
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  target_include_directories(zel_bench_${n} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(zel_bench_${n} PRIVATE opencv_core opencv_imgproc)
  target_compile_definitions(zel_bench_${n} PRIVATE ZEL_HAVE_OPENCV=1)
endif()
