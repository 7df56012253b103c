#include "platform/varu/cloud_preprocessor.h"

#include <algorithm>

#include "platform/varu/global_config.h"
#include "platform/varu/scripted.h"

namespace varu {

CloudPreprocessorParams::CloudPreprocessorParams() {
    const Config c = GlobalConfig::instance()->module("config_preprocess");
    const std::string s = "preprocess";
    distance_near_thresh = c.param(s, "distance_near_thresh", 0.5);
    distance_far_thresh = c.param(s, "distance_far_thresh", 100.0);
    use_random_grid_downsampling = c.param(s, "use_random_grid_downsampling", true);
    downsample_resolution = c.param(s, "downsample_resolution", 1.0);
    downsample_target = c.param(s, "random_downsample_target", 10000);
    downsample_rate = c.param(s, "random_downsample_rate", 0.1);
    enable_outlier_removal = c.param(s, "enable_outlier_removal", false);
    outlier_removal_k = c.param(s, "outlier_removal_k", 10);
    outlier_std_mul_factor = c.param(s, "outlier_std_mul_factor", 2.0);
    k_correspondences = c.param(s, "k_correspondences", 10);
    num_threads = c.param(s, "num_threads", 2);
}

struct CloudPreprocessor::Impl {
    std::shared_ptr<const scripted::Script> script;
    int calls = 0;
};

CloudPreprocessor::CloudPreprocessor(const CloudPreprocessorParams& params)
    : params_(params), impl_(std::make_unique<Impl>()) {
    impl_->script = scripted::current();
    if (!impl_->script) scripted::noEngine();
}

CloudPreprocessor::~CloudPreprocessor() = default;

PreprocessedFrame::Ptr CloudPreprocessor::preprocess(const RawPoints::ConstPtr& raw) {
    impl_->script->check("preprocess", ++impl_->calls);
    // Scripted: every raw point is kept, so the deskewed frame holds the sweep as given.
    auto f = std::make_shared<PreprocessedFrame>();
    f->stamp = raw->stamp;
    f->points = raw->points;
    f->times = raw->times;
    f->intensities = raw->intensities;
    f->scan_end_time = raw->stamp + (raw->times.empty() ? 0.0 : *std::max_element(raw->times.begin(), raw->times.end()));
    f->raw_points = raw;
    return f;
}

}  // namespace varu
