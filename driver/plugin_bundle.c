/* The plug-in's code lives in its libraries; the link pulls it in through the factory symbol. */
