#pragma once
// Marks a running download for the hook that the network layer registers (it lengthens the
// beacon's expiry time while any download runs).
namespace toolkit {

class DownloadActivity {
public:
    DownloadActivity();
    ~DownloadActivity() { end(); }
    DownloadActivity(const DownloadActivity&) = delete;
    DownloadActivity& operator=(const DownloadActivity&) = delete;
    /// Ends the mark before the object goes away; later calls do nothing.
    void end();

private:
    bool m_active = true;
};

} // namespace toolkit
