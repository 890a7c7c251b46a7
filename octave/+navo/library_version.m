function v = library_version()
% LIBRARY_VERSION  The navo library's version, 'MAJOR.MINOR.PATCH'.
  v = navo_mex('library_version');
end
