(function(){var _0x3f=["vellora-panel","customElements","define"];class _0x1a extends HTMLElement{connectedCallback(){this.textContent=_0x3f[0];}}window[_0x3f[1]][_0x3f[2]](_0x3f[0],_0x1a);})();
