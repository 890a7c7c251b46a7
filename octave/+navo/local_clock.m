function t = local_clock()
% LOCAL_CLOCK  This process's monotonic clock in seconds; every time stamp is on this clock.
  t = navo_mex('local_clock');
end
